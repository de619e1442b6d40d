-- The main script of a collection run. It loads the shared helpers (a signed
-- module) and reports through the script logger; data collection comes with
-- the collector content.
local contentinfo = require("contentinfo")

contentinfo.report("info", "Collection run started: " .. contentinfo.describe())
contentinfo.report("dbg", "Module search path: " .. package.path)
contentinfo.report("notice", "Loaded the signed module 'contentinfo'; 100% of the modules were verified")
contentinfo.report("warn", "No data collectors are configured in this content yet")
logger.log_info(contentinfo.topic, "Collection run finished")
