// Outside endpoints of the page tests made of real parts: a certificate authority made with
// openssl that Chromium trusts through an NSS database in the test's own HOME, HTTPS servers
// that count what they are asked, and Debian's coturn as a STUN-only server.
'use strict';
const fs = require('node:fs');
const https = require('node:https');
const path = require('node:path');
const { execFileSync, spawn } = require('node:child_process');

function run(cmd, args) {
  execFileSync(cmd, args, { stdio: ['ignore', 'ignore', 'pipe'] });
}

// A CA and a server chain for the given addresses (IP literals) in dir.
function makeCA(dir, ips) {
  const ca = { dir, caFile: path.join(dir, 'ca.pem'), certFile: path.join(dir, 'server.pem'), keyFile: path.join(dir, 'server.key') };
  const ext = path.join(dir, 'san.ext');
  fs.writeFileSync(ext, 'subjectAltName=' + ips.map(ip => 'IP:' + ip).join(',') +
    '\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n');
  const ec = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes'];
  run('openssl', ['req', '-x509', ...ec, '-keyout', path.join(dir, 'ca.key'), '-out', ca.caFile, '-days', '2',
    '-subj', '/CN=qv page test CA', '-addext', 'basicConstraints=critical,CA:TRUE',
    '-addext', 'keyUsage=critical,keyCertSign,cRLSign']);
  run('openssl', ['req', ...ec, '-keyout', ca.keyFile, '-out', path.join(dir, 'server.csr'), '-subj', '/CN=qv page test']);
  run('openssl', ['x509', '-req', '-in', path.join(dir, 'server.csr'), '-CA', ca.caFile, '-CAkey', path.join(dir, 'ca.key'),
    '-CAcreateserial', '-out', ca.certFile, '-days', '2', '-extfile', ext]);
  return ca;
}

// A HOME whose NSS database trusts the CA for servers, as Chromium on Linux reads it.
function trustingHome(home, ca) {
  const db = 'sql:' + path.join(home, '.pki', 'nssdb');
  fs.mkdirSync(path.join(home, '.pki', 'nssdb'), { recursive: true });
  run('certutil', ['-N', '-d', db, '--empty-password']);
  run('certutil', ['-A', '-d', db, '-n', 'qv page test CA', '-t', 'C,,', '-i', ca.caFile]);
  return home;
}

// An HTTPS server on host (an IP literal) that counts its requests; handler(req, res) answers.
function httpsFixture(ca, host, handler) {
  return new Promise((resolve, reject) => {
    const srv = https.createServer({ cert: fs.readFileSync(ca.certFile), key: fs.readFileSync(ca.keyFile) }, (req, res) => {
      srv.count++;
      res.setHeader('Access-Control-Allow-Origin', '*');
      res.setHeader('Cache-Control', 'no-store');
      handler(req, res);
    });
    srv.count = 0;
    srv.on('error', reject);
    srv.listen(0, host, () => {
      const h = host.includes(':') ? `[${host}]` : host;
      srv.url = `https://${h}:${srv.address().port}/`;
      resolve(srv);
    });
  });
}

// The address the caller came from, as an echo service answers it.
function peer(req) {
  return req.socket.remoteAddress.replace(/^::ffff:/, '');
}

// coturn answering STUN only on ip:port, its database and log in dir; prefix runs it
// elsewhere (["ip", "netns", "exec", ns]). Resolves once it listens.
function startSTUN(dir, ip, port, prefix = []) {
  const log = path.join(dir, 'turn.log');
  const args = ['/usr/bin/turnserver', '-n', '--stun-only', '--no-cli', '--no-tls', '--no-dtls',
    '--listening-ip', ip, '--listening-port', String(port), '--relay-threads', '1',
    '--userdb', path.join(dir, 'turndb'), '--pidfile', path.join(dir, 'turn.pid'),
    '--log-file', 'stdout', '--simple-log', '--Verbose'];
  const all = [...prefix, ...args];
  const fd = fs.openSync(log, 'w');
  const child = spawn(all[0], all.slice(1), { stdio: ['ignore', fd, fd] });
  fs.closeSync(fd);
  const read = () => (fs.existsSync(log) ? fs.readFileSync(log, 'utf8') : '');
  return new Promise((resolve, reject) => {
    const start = Date.now();
    const t = setInterval(() => {
      if (read().includes('UDP listener opened on')) {
        clearInterval(t);
        resolve({
          child, url: `stun:${ip.includes(':') ? `[${ip}]` : ip}:${port}`, log: read,
          // A client's first packet opens a session (one per address and port it sends from).
          sessions: () => (read().match(/open_client_connection_session:\d+:start/g) || []).length,
          stop: () => child.kill('SIGTERM'),
        });
      } else if (child.exitCode !== null || Date.now() - start > 10000) {
        clearInterval(t);
        child.kill('SIGKILL');
        reject(new Error('coturn did not start: ' + read()));
      }
    }, 50);
  });
}

module.exports = { makeCA, trustingHome, httpsFixture, peer, startSTUN };
