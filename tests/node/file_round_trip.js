#!/usr/bin/env node
// One file through the user service with @grpc/grpc-js: uploaded with CreateFile in 3 MiB
// chunks (the file information in the last message), downloaded with FindFile, bytes compared.
//
//   node file_round_trip.js --target 127.0.0.1:PORT --key API_KEY --source SOURCE_DIR --bytes N
//
// Prints "ok round trip <id>" or "FAIL: <why>" and exits 1.
'use strict';

const path = require('path');
const grpc = require('@grpc/grpc-js');
const protoLoader = require('@grpc/proto-loader');

const args = {};
for (let i = 2; i < process.argv.length; i += 2) args[process.argv[i].replace(/^--/, '')] = process.argv[i + 1];
for (const need of ['target', 'key', 'source', 'bytes']) {
  if (!args[need]) throw new Error(`missing --${need}`);
}

const userDef = protoLoader.loadSync('vornal/user/v1/user_service.proto', {
  keepCase: true, longs: Number, enums: String, defaults: true,
  includeDirs: [path.join(args.source, 'proto')],
});
const User = grpc.loadPackageDefinition(userDef).vornal.user.v1.User;
const user = new User(args.target, grpc.credentials.createInsecure(),
  { 'grpc.max_receive_message_length': 4 << 20, 'grpc.max_send_message_length': 4 << 20 });

function authorized() {
  const md = new grpc.Metadata();
  md.set('authorization', `Bearer ${args.key}`);
  return md;
}

const size = Number(args.bytes);
const contents = Buffer.alloc(size);
for (let i = 0; i < size; i++) contents[i] = (i * 7919 + 13) % 251;
const chunkBytes = 3 << 20;

async function main() {
  const uploaded = await new Promise((resolve, reject) => {
    const call = user.CreateFile(authorized(), (err, r) => (err ? reject(err) : resolve(r)));
    for (let offset = 0; offset < size; offset += chunkBytes) {
      const end = Math.min(size, offset + chunkBytes);
      const message = { chunk: contents.subarray(offset, end) };
      if (end === size) message.file_info = { filename: 'round-trip.bin', size };
      call.write(message);
    }
    call.end();
  });
  const info = uploaded.file_info;
  if (!info || info.size !== size || info.filename !== 'round-trip.bin' || info.id.length !== 20) {
    throw new Error(`upload answered ${JSON.stringify(info)}`);
  }
  const pieces = [];
  await new Promise((resolve, reject) => {
    const call = user.FindFile({ id: info.id }, authorized());
    call.on('data', (r) => pieces.push(r.chunk));
    call.on('error', reject);
    call.on('status', (s) => (s.code === 0 ? resolve() : reject(new Error(s.details))));
  });
  if (pieces.some((p, i) => p.length !== (i < pieces.length - 1 ? 1000000 : p.length))) {
    throw new Error(`chunk sizes ${pieces.map((p) => p.length)}`);
  }
  const downloaded = Buffer.concat(pieces);
  if (Buffer.compare(downloaded, contents) !== 0) {
    throw new Error(`downloaded ${downloaded.length} bytes that differ from the ${size} uploaded`);
  }
  console.log(`ok round trip ${info.id}`);
}

main().then(() => process.exit(0), (e) => {
  console.log(`FAIL: ${e && e.message}`);
  process.exit(1);
});
