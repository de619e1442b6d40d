-- Shared helpers of the sample content, loaded by main.lua with require.
-- Being a content file, it is verified like every other before it runs.
local contentinfo = {}

contentinfo.name = "Vexalis sample content"
contentinfo.topic = "content"

-- One line about the interpreter the content runs in.
function contentinfo.describe()
  return string.format("%s in %s", contentinfo.name, _VERSION)
end

-- Logs `text` under the content topic at the severity named by `level`
-- ("err", "warn", "notice", "info" or "dbg").
function contentinfo.report(level, text)
  local write = logger["log_" .. level]
  if write == nil then
    error("unknown log level '" .. tostring(level) .. "'")
  end
  write(contentinfo.topic, text)
end

return contentinfo
