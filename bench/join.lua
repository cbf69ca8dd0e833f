-- Join an existing game: POST /tavlora/joingame with the token in BENCH_TOKEN,
-- or, with BENCH_TOKENS naming a file of tokens (one a line), cycling through them.
local dir = debug.getinfo(1, "S").source:match("^@(.*/)") or "./"
dofile(dir .. "common.lua")

local tokensFile = os.getenv("BENCH_TOKENS")
if tokensFile == nil or tokensFile == "" then
  local token = os.getenv("BENCH_TOKEN") or error("BENCH_TOKEN is not set")
  bench.static("POST", "/tavlora/joingame", bench.postHeaders(), bench.joinBody(token))
else
  local requests = {}
  local next = 1
  local threadIndex = 0

  function setup(thread)
    thread:set("index", threadIndex)
    threadIndex = threadIndex + 1
  end

  function init(args)
    for token in io.lines(tokensFile) do
      if token ~= "" then
        requests[#requests + 1] =
          wrk.format("POST", "/tavlora/joingame", bench.postHeaders(), bench.joinBody(token))
      end
    end
    if #requests == 0 then error("no tokens in " .. tokensFile) end
    -- Threads start at different places so that they do not ask for the same games in step.
    next = ((index or 0) * 7919) % #requests + 1
  end

  function request()
    local r = requests[next]
    next = next % #requests + 1
    return r
  end
end
