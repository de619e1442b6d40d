-- The host-information sample rule: the operating system, processors,
-- memory, firmware type, disks and local users of the machine, read through
-- the "systemprop" (WMI) and "stocksystemprop" service objects, stored as one
-- record.
local hostinfo = {}

hostinfo.topic = "hostinfo"

local function log(level, text)
  logger["log_" .. level](hostinfo.topic, text)
end

-- getpropval of a WMI class: the instances, one table per instance.
local function instances(wmi, class, properties, names)
  local code, list = wmi:getpropval({ namespace = "root\\CIMV2", classname = class,
                                      property = properties, propertynames = names })
  if code ~= 0 or type(list) ~= "table" then
    log("warn", "Reading " .. class .. " failed, result " .. tostring(code))
    return {}
  end
  return list
end

function hostinfo.run()
  local wmi = scriptableserviceobject("systemprop")
  local stock = scriptableserviceobject("stocksystemprop")
  local record = {}

  local os = instances(wmi, "Win32_OperatingSystem", "Caption,Version", "caption,version")[1] or {}
  record.caption = os.caption
  record.version = os.version
  local system = instances(wmi, "Win32_ComputerSystem", "TotalPhysicalMemory",
                           "totalphysicalmemory")[1] or {}
  record.totalphysicalmemory = system.totalphysicalmemory
  local bios = instances(wmi, "Win32_BIOS", "Manufacturer,Type", "manufacturer,firmware")[1] or {}
  record.firmware = bios.firmware
  record.disks = instances(wmi, "Win32_LogicalDisk", "DeviceID,FileSystem,Size,FreeSpace",
                           "deviceid,filesystem,size,freespace")

  local code, count = stock:getpropval({ property = "processorcount", api = "getsysteminfo" })
  record.processorcount = code == 0 and count[1] or nil
  local users
  code, users = stock:getpropval({ property = "localusers", api = "getuserinfo" })
  record.localusers = code == 0 and users or {}

  log("info", string.format("%s, %s processors, %s bytes of memory, %s firmware, %d disks, %d users",
                            tostring(record.caption), tostring(record.processorcount),
                            tostring(record.totalphysicalmemory), tostring(record.firmware),
                            #record.disks, #record.localusers))
  local stored = scriptabledatacollector():store(record,
      { id = "e2a4c6d8-1b3f-4a5c-9e7d-2f4b6d8a0c13", teletype = "hostinfo" })
  log(stored == 0 and "info" or "err", "Stored the host record, result " .. tostring(stored))
end

return hostinfo
