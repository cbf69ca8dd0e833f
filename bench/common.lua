-- Shared by the wrk scenario scripts: browser-like headers and a summary line
-- that bench/run reads.
bench = {}
bench.origin = os.getenv("BENCH_ORIGIN") or "http://bench.example"

-- Headers of a browser's POST from another origin.
function bench.postHeaders()
  return { ["Origin"] = bench.origin, ["Content-Type"] = "application/json" }
end

-- A request body with the two 8-letter names the benchmark uses everywhere.
bench.createBody = '{"username":"benchusr","gamename":"benchgam"}'

function bench.joinBody(token)
  return '{"token":"' .. token .. '"}'
end

-- Sets up wrk's one static request: wrk then sends it without calling Lua.
function bench.static(method, path, headers, body)
  wrk.method = method
  wrk.path = path
  wrk.body = body
  for k, v in pairs(headers) do wrk.headers[k] = v end
end

-- One machine-readable line; latencies in microseconds.
function done(summary, latency, requests)
  local e = summary.errors
  io.write(string.format(
    "BENCH requests=%d duration_us=%d bytes=%d p50_us=%d p90_us=%d p99_us=%d max_us=%d " ..
    "connect=%d read=%d write=%d status=%d timeout=%d\n",
    summary.requests, summary.duration, summary.bytes,
    latency:percentile(50), latency:percentile(90), latency:percentile(99), latency.max,
    e.connect, e.read, e.write, e.status, e.timeout))
end
