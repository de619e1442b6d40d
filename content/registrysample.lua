-- The registry sample rule: reads the demo key HKLM\SOFTWARE\VexaDemo through
-- the Registry class, keeps its run number as the rule's bookmark and its run
-- time through the built-in "telemetryutils" object, and stores what it read.
local registrysample = {}

registrysample.rule = "sample.registry"
registrysample.topic = "registry"

local key = "SOFTWARE\\VexaDemo"

-- Registry.get gives the strings of a REG_MULTI_SZ value from index 0; the
-- data collector stores 1-based sequences as JSON arrays.
local function fromZeroBased(list)
  local out = {}
  if type(list) ~= "table" then
    return out
  end
  local i = 0
  while list[i] ~= nil do
    out[i + 1] = list[i]
    i = i + 1
  end
  return out
end

local function log(level, text)
  logger["log_" .. level](registrysample.topic, text)
end

function registrysample.run()
  local utils = scriptableserviceobject("telemetryutils")
  utils:invoke("collectionProlog", {})
  if utils:invoke("isservicestopping", {}) == 1 then
    log("warn", "The service is stopping: nothing read")
    return
  end
  if not Registry.keyexists(Registry.HKLM, key) then
    log("info", "No HKLM\\" .. key .. " key: nothing to read")
    return
  end

  local code, bookmark = utils:invoke("getbookmarkdata", { key = registrysample.rule })
  local previous = code == 0 and tonumber(bookmark.result) or 0
  local _, lastRun = utils:invoke("getlastsuccessfulruntime", { key = registrysample.rule })
  local run = previous + 1

  local record = {
    run = run,
    mask = Registry.get(Registry.HKLM, key, "Mask"),
    names = fromZeroBased(Registry.get(Registry.HKLM, key, "Names")),
    accounts = Registry.enumacctofilter(Registry.HKLM, key .. "\\Accounts", { "Alpha" }, { "Beta" }),
  }
  log("info", string.format("Run %d (previous run at %s) read Mask=%s, Names=%s, Accounts=%s",
                            run, lastRun and lastRun.result ~= "" and lastRun.result or "never",
                            tostring(record.mask), table.concat(record.names, ","),
                            table.concat(record.accounts, ",")))

  local stored = scriptabledatacollector():store(record,
      { id = "5c7e2b1a-9d3f-4e8a-b6c2-1f0a7d3e9b54", teletype = "registrysample" })
  log(stored == 0 and "info" or "err", "Stored the registry record, result " .. tostring(stored))
  if stored == 0 then
    utils:invoke("setbookmarkdata", { key = registrysample.rule, value = tostring(run) })
    utils:invoke("setlastsuccessfulruntime", { key = registrysample.rule })
  end
  utils:invoke("collectionEpilog", {})
end

return registrysample
