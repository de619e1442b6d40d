-- The product-log rule: searches the demo product's log folder (named by
-- HKLM\SOFTWARE\VexaDemo\ProductLogs "Folder") for "ERROR" lines through the
-- "pplogparser" object, keeps the search bookmark through "telemetryutils"
-- and stores each new hit once.
local productlogs = {}

productlogs.rule = "sample.productlogs"
productlogs.topic = "productlogs"

local key = "SOFTWARE\\VexaDemo\\ProductLogs"

local function log(level, text)
  logger["log_" .. level](productlogs.topic, text)
end

function productlogs.run()
  if not Registry.keyexists(Registry.HKLM, key) then
    log("info", "No HKLM\\" .. key .. " key: no product logs to search")
    return
  end
  local folder = Registry.get(Registry.HKLM, key, "Folder")
  local utils = scriptableserviceobject("telemetryutils")
  local code, saved = utils:invoke("getbookmarkdata", { key = productlogs.rule })
  local bookmark = (code == 0 and saved and saved.result) or ""

  local parser = scriptableserviceobject("pplogparser")
  local rc, out = parser:invoke("collectlogs", {
    pp = "VexaDemo",
    filepath = folder .. "/agent.*\\.log.*",
    searchkeyword = "ERROR",
    matchcase = true,
    bookmark = bookmark,
  })
  -- -78: the search ran out of its time budget; what it found is stored and
  -- its bookmark names where the next run goes on.
  local outOfTime = -78
  if rc ~= 0 and rc ~= outOfTime then
    -- -25: nothing changed since the bookmark; anything else: the bookmark
    -- stays and the next run searches the same lines again.
    log("info", "collectlogs returned " .. tostring(rc) .. ": nothing stored, bookmark kept")
    return
  end
  if rc == outOfTime then
    log("info", "collectlogs ran out of its time budget: the next run goes on where it stopped")
  end

  local newBookmark
  local stored, failed = 0, 0
  local collector = scriptabledatacollector()
  for _, entry in ipairs(out.result) do
    if entry.bookmark then
      newBookmark = entry.bookmark
    elseif entry.lines then
      for _, line in ipairs(entry.lines) do
        local rcStore = collector:store({ pp = entry.pp, file = entry.file, log = line.log },
                                        { id = "9a4c1e7b-3d2f-4b8a-8e6c-2f1d0b7a5c93", teletype = "productlogs" })
        if rcStore == 0 then stored = stored + 1 else failed = failed + 1 end
      end
    end
  end
  log("info", string.format("Stored %d hits (%d failed); new bookmark %s", stored, failed,
                            tostring(newBookmark)))
  if failed == 0 and newBookmark then
    utils:invoke("setbookmarkdata", { key = productlogs.rule, value = newBookmark })
  end
end

return productlogs
