-- Plain HTTP through a proxy over kept-alive connections: every request is
-- sent in absolute form and the connection carries the next one, as a
-- browser's connection to its proxy does.
-- The target URL comes from the environment (BENCH_TARGET_URL).
local target = os.getenv("BENCH_TARGET_URL")

request = function()
  return wrk.format("GET", target, { ["Host"] = target:match("^http://([^/]+)") })
end
