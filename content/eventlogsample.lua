-- The event-log sample rule: reads the query that HKLM\SOFTWARE\VexaDemo\EventLog
-- names ("Query", at most "MaxOccur" events) through the "sysevent" object,
-- passes on the bookmark it keeps through the built-in "telemetryutils" object
-- and stores each record it gets.
local eventlogsample = {}

eventlogsample.rule = "sample.eventlog"
eventlogsample.topic = "eventlog"

local key = "SOFTWARE\\VexaDemo\\EventLog"

-- Field of the event -> key of the stored record.
local mappings = {
  eventid = "eventid",
  level = "level",
  source = "source",
  description = "description",
  timeoccured = "when",
  evttype = "channel",
}

local function log(level, text)
  logger["log_" .. level](eventlogsample.topic, text)
end

function eventlogsample.run()
  if not Registry.keyexists(Registry.HKLM, key) then
    log("info", "No HKLM\\" .. key .. " key: nothing to read")
    return
  end
  local query = Registry.get(Registry.HKLM, key, "Query")
  local maxoccur = Registry.get(Registry.HKLM, key, "MaxOccur")
  if type(query) ~= "string" or type(maxoccur) ~= "number" then
    log("err", "HKLM\\" .. key .. " needs a text Query and a number MaxOccur")
    return
  end

  local utils = scriptableserviceobject("telemetryutils")
  local code, saved = utils:invoke("getbookmarkdata", { key = eventlogsample.rule })
  local bookmark = code == 0 and type(saved) == "table" and saved.result or ""

  local events = scriptableserviceobject("sysevent")
  local result, out = events:invoke("collectevents", {
    query = query, maxoccur = maxoccur, bookmark = bookmark, mappings = mappings })
  if result ~= 0 then
    log("err", string.format("collectevents on %s failed with %d", query, result))
    return
  end

  local collector = scriptabledatacollector()
  local read, stored = 0, 0
  for _, record in ipairs(out.result) do
    if record.result == nil then  -- not the record that says nothing was collected
      read = read + 1
      if collector:store(record, { id = "9e2d4c1b-7a3f-4b5e-8c6d-2f1a0b9c8d7e",
                                   teletype = "eventlogsample" }) == 0 then
        stored = stored + 1
      end
    end
  end
  log("info", string.format("Read %d events of %s (at most %d), stored %d", read, query,
                            maxoccur, stored))

  -- An empty bookmark means the read ended early: keep the previous one, so
  -- the next run reads those events again.
  if out.bookmark ~= "" and stored == read then
    utils:invoke("setbookmarkdata", { key = eventlogsample.rule, value = out.bookmark })
  else
    log("warn", "No new bookmark: the previous one stays")
  end
end

return eventlogsample
