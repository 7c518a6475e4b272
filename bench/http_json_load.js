#!/usr/bin/env node
// Closed-loop HTTP load for one JSON API request: `connections` keep-alive connections each send
// the request again as soon as the previous reply is complete, for `seconds`; prints replies per
// second and latency percentiles. The receiver frames every body in chunks and also sends
// Content-Length, which wrk's and Node's strict HTTP parsers refuse, hence this small client.
// Usage: http_json_load.js <host> <port> <JSON body> [seconds=10] [connections=8]
'use strict';
const net = require('net');

const [host, port, body, secondsArg, connArg] = process.argv.slice(2);
const seconds = Number(secondsArg || 10), connections = Number(connArg || 8);
const request = Buffer.from(`POST /json HTTP/1.1\r\nHost: ${host}:${port}\r\nContent-Type: application/json\r\n` +
  `Content-Length: ${Buffer.byteLength(body)}\r\n\r\n${body}`);

const latencies = [];
let errors = 0, bytes = 0, firstReply = null;
const deadline = Date.now() + seconds * 1000;

// Length of a complete reply at the start of buf, or 0 when more bytes are needed.
function replyLength(buf) {
  const head = buf.indexOf('\r\n\r\n');
  if (head < 0) return 0;
  const headers = buf.slice(0, head).toString('latin1');
  let pos = head + 4;
  if (/\r\ntransfer-encoding:\s*chunked/i.test(headers)) {
    for (;;) {
      const lineEnd = buf.indexOf('\r\n', pos);
      if (lineEnd < 0) return 0;
      const size = parseInt(buf.slice(pos, lineEnd).toString('latin1'), 16);
      pos = lineEnd + 2 + size + 2;
      if (pos > buf.length) return 0;
      if (size === 0) return pos;
    }
  }
  const m = /\r\ncontent-length:\s*(\d+)/i.exec(headers);
  const len = m ? Number(m[1]) : 0;
  return pos + len <= buf.length ? pos + len : 0;
}

function client() {
  return new Promise((resolve) => {
    const s = net.connect(Number(port), host);
    let buf = Buffer.alloc(0), sent = 0n;
    const send = () => { sent = process.hrtime.bigint(); s.write(request); };
    s.setNoDelay(true);
    s.on('connect', send);
    s.on('data', (d) => {
      buf = Buffer.concat([buf, d]);
      for (;;) {
        const n = replyLength(buf);
        if (!n) break;
        if (firstReply === null) firstReply = buf.slice(0, n).toString('latin1');
        latencies.push(Number(process.hrtime.bigint() - sent) / 1e6);
        bytes += n;
        buf = buf.slice(n);
        if (Date.now() >= deadline) { s.end(); return; }
        send();
      }
    });
    s.on('error', () => { errors++; resolve(); });
    s.on('close', resolve);
  });
}

(async () => {
  const started = Date.now();
  await Promise.all(Array.from({ length: connections }, client));
  const elapsed = (Date.now() - started) / 1000;
  latencies.sort((a, b) => a - b);
  const pct = (p) => (latencies.length ? latencies[Math.min(latencies.length - 1, Math.floor(p * latencies.length))] : NaN);
  const status = firstReply && /"status": "(\w+)"/.exec(firstReply);
  console.log(`  replies: ${latencies.length} in ${elapsed.toFixed(1)} s, ${(latencies.length / elapsed).toFixed(0)}/s, ` +
    `${(bytes / latencies.length || 0).toFixed(0)} bytes each, status ${status ? status[1] : '?'}, socket errors ${errors}`);
  console.log(`  latency ms: p50 ${pct(0.5).toFixed(2)}  p90 ${pct(0.9).toFixed(2)}  p99 ${pct(0.99).toFixed(2)}  max ${latencies.length ? latencies[latencies.length - 1].toFixed(2) : 'NaN'}`);
})();
