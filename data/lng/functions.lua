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

-- A least size as formatSize writes it when that text names the size exactly (1.2 GB for
-- 1.2 * 10^9 bytes: the page rounds a least size up to such a figure where it may); otherwise
-- the exact byte count with its thousands grouped ("1,226,833,920 bytes"), so the text never
-- names less than is needed, nor more than the page allows.
function formatLeastSize(bytes)
  local value = tonumber(bytes)
  if value == nil then
    return tostring(bytes)
  end
  local text = formatSize(value)
  local shown, unit = string.match(text, "^([%d%.]+) (%a+)$")
  local scale = { bytes = 1, KB = 1e3, MB = 1e6, GB = 1e9, TB = 1e12, PB = 1e15 }
  if shown ~= nil and scale[unit] ~= nil and math.abs(tonumber(shown) * scale[unit] - value) < 0.5 then
    return text
  end
  local digits = string.format("%.0f", value)
  local grouped = string.gsub(string.reverse(digits), "(%d%d%d)", "%1,")
  grouped = string.reverse(grouped)
  if string.sub(grouped, 1, 1) == "," then
    grouped = string.sub(grouped, 2)
  end
  return grouped .. " bytes"
end
