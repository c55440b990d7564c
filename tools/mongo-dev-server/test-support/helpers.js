'use strict';
// Starts a dev server on a free port for one test file and connects the official driver.

const { spawn } = require('node:child_process');
const path = require('node:path');
const { MongoClient } = require('mongodb');

const serverJs = path.join(__dirname, '..', 'server.js');

function startServer(extraArgs = []) {
  const proc = spawn(process.execPath, [serverJs, '--port', '0', ...extraArgs], { stdio: ['ignore', 'pipe', 'pipe'] });
  let stderr = '';
  proc.stderr.on('data', (d) => { stderr += d; });
  return new Promise((resolve, reject) => {
    let out = '';
    proc.stdout.on('data', (d) => {
      out += d;
      const m = /^listening on 127\.0\.0\.1:(\d+)\n/.exec(out);
      if (m) {
        const port = Number(m[1]);
        resolve({
          proc,
          port,
          url: `mongodb://127.0.0.1:${port}/?directConnection=true`,
          stderr: () => stderr,
          stop: (signal = 'SIGTERM') => new Promise((done) => {
            if (proc.exitCode !== null) return done(proc.exitCode);
            proc.once('exit', (code) => done(code));
            proc.kill(signal);
            return undefined;
          }),
        });
      }
    });
    proc.once('exit', (code) => reject(new Error(`server exited with ${code}: ${stderr}`)));
  });
}

// One server and one connected client for a test file.
async function setup() {
  const server = await startServer();
  const client = new MongoClient(server.url, { serverSelectionTimeoutMS: 5000 });
  await client.connect();
  return {
    server,
    client,
    db: (name = 'test') => client.db(name),
    async close() {
      await client.close();
      await server.stop();
    },
  };
}

// The server's answer to a raw command, for asserting exact error shapes.
async function commandError(db, cmd) {
  try {
    await db.command(cmd);
  } catch (e) {
    return e;
  }
  throw new Error(`command succeeded: ${JSON.stringify(Object.keys(cmd))}`);
}

module.exports = { startServer, setup, commandError };
