#!/usr/bin/env node
// gRPC interoperability client: drives the vornal-api gRPC layer with @grpc/grpc-js, an
// implementation independent of ours and of the C core.
//
//   node grpc_interop.js --target 127.0.0.1:PORT --key API_KEY --source SOURCE_DIR [--ca CERT]
//
// Prints "ok <case>" or "FAIL <case>: <why>" per case; exits 1 when any case failed.
'use strict';

const fs = require('fs');
const path = require('path');
const grpc = require('@grpc/grpc-js');
const protoLoader = require('@grpc/proto-loader');

function parseArgs(argv) {
  const args = {};
  for (let i = 2; i < argv.length; i += 2) args[argv[i].replace(/^--/, '')] = argv[i + 1];
  for (const need of ['target', 'key', 'source']) {
    if (!args[need]) throw new Error(`missing --${need}`);
  }
  return args;
}

const args = parseArgs(process.argv);
const loaderOptions = { keepCase: true, longs: Number, enums: String, defaults: true };
const interopDef = protoLoader.loadSync('vornal/grpctest/v1/interop.proto', {
  ...loaderOptions,
  includeDirs: [path.join(args.source, 'tests/grpc/testdata')],
});
const userDef = protoLoader.loadSync('vornal/user/v1/user_service.proto', {
  ...loaderOptions,
  includeDirs: [path.join(args.source, 'proto')],
});
const Interop = grpc.loadPackageDefinition(interopDef).vornal.grpctest.v1.Interop;
const User = grpc.loadPackageDefinition(userDef).vornal.user.v1.User;

function credentials() {
  if (!args.ca) return grpc.credentials.createInsecure();
  return grpc.credentials.createSsl(fs.readFileSync(args.ca));
}

function channelOptions(extra = {}) {
  const options = { 'grpc.max_receive_message_length': 8 << 20, ...extra };
  if (args.ca) options['grpc.ssl_target_name_override'] = 'localhost';
  return options;
}

function authorized(extra = {}) {
  const md = new grpc.Metadata();
  md.set('authorization', `Bearer ${args.key}`);
  for (const [k, v] of Object.entries(extra)) md.set(k, v);
  return md;
}

function expect(cond, what) {
  if (!cond) throw new Error(what);
}

function unary(client, method, request, md, options = {}) {
  return new Promise((resolve) => {
    let header = null;
    let trailer = null;
    const call = client[method](request, md, options, (err, resp) =>
      resolve({ err, resp, header: () => header, trailer: () => trailer }));
    call.on('metadata', (m) => { header = m; });
    call.on('status', (s) => { trailer = s.metadata; });
  });
}

const interop = new Interop(args.target, credentials(), channelOptions());
const gzipInterop = new Interop(args.target, credentials(),
  channelOptions({ 'grpc.default_compression_algorithm': 2 }));
const user = new User(args.target, credentials(), channelOptions());

const cases = {
  async unaryWithBinaryMetadata() {
    const bytes = Buffer.from([0, 255, 1, 32, 98, 105, 110]);
    const r = await unary(interop, 'Unary',
      { payload: Buffer.from('hello'), echo_metadata: 'x-data-bin', echo_header: bytes },
      authorized({ 'x-data-bin': bytes }));
    expect(!r.err, `error ${r.err && r.err.message}`);
    expect(r.resp.payload.toString() === 'hello', 'payload');
    expect(Buffer.compare(r.resp.metadata_value, bytes) === 0, 'metadata echo');
    expect(Buffer.compare(r.header().get('x-echo-header-bin')[0], bytes) === 0, 'header');
    expect(Buffer.compare(r.trailer().get('x-echo-trailer-bin')[0], bytes) === 0, 'trailer');
  },

  async clientStream() {
    const resp = await new Promise((resolve, reject) => {
      const call = interop.ClientStream(authorized(), (err, r) => (err ? reject(err) : resolve(r)));
      for (let i = 0; i < 20; i++) call.write({ payload: Buffer.alloc(1000, 'p') });
      call.end();
    });
    expect(resp.received_count === 20 && resp.received_bytes === 20000,
      `counts ${resp.received_count} ${resp.received_bytes}`);
  },

  async serverStream() {
    const seen = [];
    const status = await new Promise((resolve) => {
      const call = interop.ServerStream({ response_count: 5, response_size: 10 }, authorized());
      call.on('data', (r) => seen.push(r.received_count));
      call.on('error', (e) => resolve(e));
      call.on('status', (s) => { if (s.code === 0) resolve(s); });
    });
    expect(status.code === 0, `status ${status.code} ${status.details}`);
    expect(JSON.stringify(seen) === '[0,1,2,3,4]', `seen ${JSON.stringify(seen)}`);
  },

  async bidiPingPong() {
    const call = interop.Bidi(authorized());
    const replies = [];
    const done = new Promise((resolve, reject) => {
      call.on('data', (r) => {
        replies.push(r);
        if (replies.length < 5) call.write({ payload: Buffer.from(`ping ${replies.length + 1}`) });
        else call.end();
      });
      call.on('error', reject);
      call.on('status', (s) => (s.code === 0 ? resolve() : reject(new Error(s.details))));
    });
    call.write({ payload: Buffer.from('ping 1') });
    await done;
    expect(replies.length === 5, `replies ${replies.length}`);
    replies.forEach((r, i) => {
      expect(r.payload.toString() === `ping ${i + 1}` && r.received_count === i + 1, `reply ${i}`);
    });
  },

  async deadline() {
    const r = await unary(interop, 'Unary', { wait_for_cancel: true }, authorized(),
      { deadline: new Date(Date.now() + 300) });
    expect(r.err && r.err.code === grpc.status.DEADLINE_EXCEEDED, `got ${r.err && r.err.code}`);
  },

  async cancellation() {
    const call = interop.Bidi(authorized());
    const ended = new Promise((resolve) => call.on('error', resolve));
    call.write({ wait_for_cancel: true });
    await new Promise((resolve) => setTimeout(resolve, 200));
    call.cancel();
    const err = await ended;
    expect(err.code === grpc.status.CANCELLED, `got ${err.code}`);
  },

  async gzipBothWays() {
    const payload = Buffer.alloc(200000, 'z');
    const r = await unary(gzipInterop, 'Unary', { payload }, authorized());
    expect(!r.err, `error ${r.err && r.err.message}`);
    expect(Buffer.compare(r.resp.payload, payload) === 0, 'payload');
  },

  async oversizedRequestRefused() {
    const r = await unary(interop, 'Unary', { payload: Buffer.alloc(4194300, 'x') }, authorized());
    expect(r.err && r.err.code === grpc.status.RESOURCE_EXHAUSTED,
      `got ${r.err ? r.err.code : 'ok'}`);
    const ok = await unary(interop, 'Unary', { payload: Buffer.alloc(4194299, 'x') }, authorized());
    expect(!ok.err, `4 MiB refused: ${ok.err && ok.err.message}`);
  },

  async threeMiBAnswer() {
    const r = await unary(interop, 'Unary', { response_size: 3 << 20 }, authorized());
    expect(!r.err && r.resp.payload.length === 3 << 20, 'size');
  },

  async statusDetails() {
    const message = 'precondition \u2713 failed: 100%';
    const r = await unary(interop, 'Unary',
      { fail_code: 9, fail_message: message, with_details: true }, authorized());
    expect(r.err && r.err.code === 9, `code ${r.err && r.err.code}`);
    expect(r.err.details === message, `details ${r.err.details}`);
    const bin = r.err.metadata.get('grpc-status-details-bin');
    expect(bin.length === 1 && bin[0].includes('vornal.grpctest.v1.InteropResponse'),
      'status details');
  },

  async userNoop() {
    const ok = await unary(user, 'Noop', {}, authorized());
    expect(!ok.err, `authorized Noop: ${ok.err && ok.err.message}`);
    const refused = await unary(user, 'Noop', {}, new grpc.Metadata());
    expect(refused.err && refused.err.code === grpc.status.UNAUTHENTICATED &&
      refused.err.details === 'Unauthorized', `unauthorized Noop: ${refused.err && refused.err.code}`);
  },
};

(async () => {
  let failed = 0;
  for (const [name, run] of Object.entries(cases)) {
    try {
      await run();
      console.log(`ok ${name}`);
    } catch (e) {
      failed++;
      console.log(`FAIL ${name}: ${e.message}`);
    }
  }
  interop.close();
  gzipInterop.close();
  user.close();
  process.exit(failed > 0 ? 1 : 0);
})();
