// The page's HTTPS endpoints as a program of their own, for a test that runs them inside a
// network namespace: an IPv4 echo, an IPv6 echo and a trace, each answering with the
// address the request came from. Argument: JSON {certFile, keyFile, v4, v6}. Prints one JSON
// line {"ready": {echo_v4, echo_v6, trace}}, then {"hit": name, "from": address} per request.
'use strict';
const { httpsFixture, peer } = require('./endpoints');

async function main() {
  const cfg = JSON.parse(process.argv[2]);
  const hit = name => req => process.stdout.write(JSON.stringify({ hit: name, from: peer(req) }) + '\n');
  const echo = name => (req, res) => { hit(name)(req); res.end(peer(req) + '\n'); };
  const echo4 = await httpsFixture(cfg, cfg.v4, echo('echo_v4'));
  const echo6 = await httpsFixture(cfg, cfg.v6, echo('echo_v6'));
  const trace = await httpsFixture(cfg, cfg.v4, (req, res) => {
    hit('trace')(req);
    res.end(`fl=1\nip=${peer(req)}\nloc=NL\n`);
  });
  process.stdout.write(JSON.stringify({ ready: { echo_v4: echo4.url, echo_v6: echo6.url, trace: trace.url } }) + '\n');
}

main().catch(err => { process.stderr.write(String(err.stack || err) + '\n'); process.exit(1); });
