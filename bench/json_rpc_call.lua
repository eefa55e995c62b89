-- wrk script for the JSON-RPC benchmark: every request posts one call of "echo" to "/", and the
-- end of the run prints one line with the figures that json_rpc_http_latency reads.
wrk.method = "POST"
wrk.path = "/"
wrk.headers["Content-Type"] = "application/json"
wrk.body = '{"id":1,"jsonrpc":"2.0","method":"echo","params":[1.5,2.5,3.5]}'

function done(summary, latency, requests)
  local e = summary.errors
  io.write(string.format("RESULT requests=%d duration_us=%d p50_us=%d p99_us=%d socket_errors=%d non2xx=%d\n",
    summary.requests, summary.duration, latency:percentile(50), latency:percentile(99),
    e.connect + e.read + e.write + e.timeout, e.status))
end
