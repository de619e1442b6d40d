-- The main script of a collection run. It loads the shared helpers (a signed
-- module), reports through the script logger and stores what it collects.
local contentinfo = require("contentinfo")

contentinfo.report("info", "Collection run started: " .. contentinfo.describe())
contentinfo.report("dbg", "Module search path: " .. package.path)
contentinfo.report("notice", "Loaded the signed module 'contentinfo'; 100% of the modules were verified")

-- What this run collects: facts about the interpreter and the content, stored
-- as rows of the local store through the scriptable data collector.
local collector = scriptabledatacollector()
local code = collector:store({ interpreter = _VERSION, content = contentinfo.name, modules = { "contentinfo" } },
                             { id = "3f5f0a52-6c1e-4b8e-9d2a-0c4d2f1e7a10", teletype = "contentinfo" })
contentinfo.report(code == 0 and "info" or "err", "Stored the content record, result " .. tostring(code))
code = collector:store({ product = "Vexalis", channel = "sample" },
                       { id = "8b1d7c3e-2f4a-4c6b-a1e9-5d7f3b2c9e04", teletype = "productinfo", static = "yes" })
contentinfo.report(code == 0 and "info" or "err", "Stored the static product record, result " .. tostring(code))
-- The registry sample rule (logs under its own topic, "registry").
require("registrysample").run()
-- The event-log sample rule (logs under its own topic, "eventlog").
require("eventlogsample").run()
-- The product-log rule (logs under its own topic, "productlogs").
require("productlogs").run()
-- The host-information sample rule (topic "hostinfo").
require("hostinfo").run()
-- The updatable rules (topic "rules"), whose version a content update raises.
require("rules").run()
logger.log_info(contentinfo.topic, "Collection run finished")
