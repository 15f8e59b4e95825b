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
