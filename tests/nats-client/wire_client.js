// A client of the bridge's wire format written from docs/multi-host.md ("On the wire") alone,
// with the `nats` package for Node.js: nothing of the bridge's own code is used.
//
//   node wire_client.js URL listen SUBJECT COUNT
//       subscribes to SUBJECT, prints "ready", then one JSON line per message it decodes, and
//       ends after COUNT messages
//   node wire_client.js URL publish SUBJECT_PREFIX
//       publishes the messages of the table below on SUBJECT_PREFIX.<type>.<class> (type and
//       class as eight hex digits), first the malformed ones, then the good ones, and ends
//
// The good messages, for message m = 0, 1, 2, ...: type 2, class 0x40 + m, sender 0x1000 + m,
// body length BODY[m] with body byte j = (m * 13 + j + 1) % 255 + 1, payload size PAYLOAD[m]
// with payload byte k = (m * 7 + k * 3) % 256; message EXTRA (when >= 0) has a prefix 8 bytes
// longer than it needs.
"use strict";
const { connect } = require("nats");

const BODY = [0, 1, 47, 152, 5];
const PAYLOAD = [0, 1, 100, 5000, 3];
const EXTRA = 4;
const FIXED = 48;

function fnv(bytes) {
  let hash = 14695981039346656037n;
  for (const byte of bytes) {
    hash = BigInt.asUintN(64, (hash ^ BigInt(byte)) * 1099511628211n);
  }
  return "0x" + hash.toString(16).padStart(16, "0");
}

function hex8(value) {
  return value.toString(16).padStart(8, "0");
}

function decode(data) {
  const view = new DataView(data.buffer, data.byteOffset, data.byteLength);
  const magic = String.fromCharCode(...data.subarray(0, 4));
  const prefix = view.getUint16(6, true);
  const bodyLength = view.getUint16(42, true);
  const dataSize = view.getUint32(44, true);
  const body = new Uint8Array(152);
  body.set(data.subarray(FIXED, FIXED + bodyLength));
  return {
    magic,
    version: view.getUint16(4, true),
    prefix,
    origin: "0x" + view.getBigUint64(8, true).toString(16),
    sequence: Number(view.getBigUint64(16, true)),
    sender: view.getUint32(24, true),
    key: view.getUint32(28, true),
    type: view.getUint32(32, true),
    class: view.getUint32(36, true),
    kind: view.getUint16(40, true),
    bodyLength,
    size: dataSize,
    length: data.byteLength,
    body: fnv(body),
    sum: fnv(data.subarray(prefix, prefix + dataSize)),
  };
}

// One message as the table in the documentation lays it out.
function encode({ version = 1, sender, key = 0, type, eventClass, kind = 0, body, payload,
                  extra = 0, prefixLength, bodyLength, dataSize }) {
  const prefix = prefixLength ?? FIXED + body.length + extra;
  const data = new Uint8Array(Math.max(prefix, FIXED + body.length) + payload.length);
  const view = new DataView(data.buffer);
  data.set([0x54, 0x4c, 0x45, 0x56], 0); // "TLEV"
  view.setUint16(4, version, true);
  view.setUint16(6, prefix, true);
  view.setBigUint64(8, 0x0123456789abcdefn, true); // origin: a host of its own
  view.setBigUint64(16, 1n, true);
  view.setUint32(24, sender, true);
  view.setUint32(28, key, true);
  view.setUint32(32, type, true);
  view.setUint32(36, eventClass, true);
  view.setUint16(40, kind, true);
  view.setUint16(42, bodyLength ?? body.length, true);
  view.setUint32(44, dataSize ?? payload.length, true);
  data.set(body, FIXED);
  data.set(payload, data.length - payload.length);
  return data;
}

function goodMessage(m) {
  const body = Uint8Array.from({ length: BODY[m] }, (_, j) => ((m * 13 + j + 1) % 255) + 1);
  const payload = Uint8Array.from({ length: PAYLOAD[m] }, (_, k) => (m * 7 + k * 3) % 256);
  return { sender: 0x1000 + m, type: 2, eventClass: 0x40 + m, body, payload,
           extra: m === EXTRA ? 8 : 0 };
}

// Each breaks one rule of the documentation.
function malformedMessages() {
  const base = () => ({ sender: 0x2000, type: 2, eventClass: 0x60,
                        body: Uint8Array.from([1, 2, 3, 4, 5, 6, 7, 8, 9, 10]),
                        payload: Uint8Array.from([1, 2, 3]) });
  return [
    encode({ ...base(), prefixLength: FIXED }),                 // prefix_length: below 48 + B
    encode({ ...base(), bodyLength: 153 }),                      // body_length: over 152
    encode({ ...base(), dataSize: 0x10000000 }),                 // payload_too_large
    encode({ ...base(), version: 2 }),                           // version
  ];
}

async function main() {
  const [url, mode, subject, count] = process.argv.slice(2);
  const nc = await connect({ servers: url });
  if (mode === "listen") {
    const sub = nc.subscribe(subject, { max: Number(count) });
    await nc.flush();
    console.log("ready");
    for await (const msg of sub) {
      console.log(JSON.stringify({ subject: msg.subject, ...decode(msg.data) }));
    }
  } else if (mode === "publish") {
    for (const data of malformedMessages()) {
      nc.publish(`${subject}.00000002.00000060`, data);
    }
    for (let m = 0; m < BODY.length; ++m) {
      const message = goodMessage(m);
      nc.publish(`${subject}.${hex8(message.type)}.${hex8(message.eventClass)}`,
                 encode(message));
    }
    await nc.flush();
    console.log("published");
  } else {
    throw new Error("usage: wire_client.js URL listen|publish SUBJECT [COUNT]");
  }
  await nc.drain();
}

main().catch((error) => {
  console.error(String(error));
  process.exit(1);
});
