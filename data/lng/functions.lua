-- Helpers for the Lua code inside translated texts: ${...} parts of a language string call
-- them with the text variables, which arrive as locals and in the table Vars.

-- The singular or the plural form, by the count (a number or its text).
function plural(count, one, many)
  if tonumber(count) == 1 then
    return one
  end
  return many
end

-- A byte count as text in decimal units, as drive sizes are given everywhere in the window
-- (1 KB = 1000 bytes, 1 GB = 10^9 bytes): 1536 gives "1.5 KB", 5 * 10^9 gives "5.0 GB".
function formatSize(bytes)
  local value = tonumber(bytes)
  if value == nil then
    return tostring(bytes)
  end
  local units = { "bytes", "KB", "MB", "GB", "TB", "PB" }
  local unit = 1
  -- 999.95 and more would be written as "1000.0" of a unit: the next unit takes it.
  while value >= 999.95 and unit < #units do
    value = value / 1000
    unit = unit + 1
  end
  if unit == 1 then
    return string.format("%d %s", value, units[unit])
  end
  return string.format("%.1f %s", value, units[unit])
end

-- A least size as the clone page's size box writes it, with two decimals of its unit ("1.45 GB"),
-- where that text names the size exactly (the page rounds a least size up to such a figure
-- where it may); otherwise the exact byte count with its thousands grouped ("1,226,833,920
-- bytes"), so the text never names less than is needed, nor more than the page allows.
function formatLeastSize(bytes)
  local value = tonumber(bytes)
  if value == nil then
    return tostring(bytes)
  end
  local units = { "bytes", "KB", "MB", "GB", "TB", "PB" }
  local unit, scale = 1, 1
  while value >= scale * 1000 and unit < #units do
    scale = scale * 1000
    unit = unit + 1
  end
  if unit == 1 and value == math.floor(value) then
    return string.format("%d bytes", value)
  end
  local hundredths = value / (scale / 100)
  if unit > 1 and hundredths == math.floor(hundredths) then
    return string.format("%d.%02d %s", math.floor(hundredths / 100), hundredths % 100, units[unit])
  end
  local digits = string.format("%.0f", value)
  local grouped = string.gsub(string.reverse(digits), "(%d%d%d)", "%1,")
  grouped = string.reverse(grouped)
  if string.sub(grouped, 1, 1) == "," then
    grouped = string.sub(grouped, 2)
  end
  return grouped .. " bytes"
end
