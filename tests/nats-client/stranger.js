// A client of the broker that is not a bridge: what anyone who can publish on it can do, with
// the `nats` package for Node.js. Used by the tests of what the bridge trusts.
//
//   node stranger.js URL forge SUBJECT HEX ORIGIN SEQ ID
//       publishes the bytes HEX on SUBJECT once, with the headers Tilo-Origin: ORIGIN,
//       Tilo-Seq: SEQ and Nats-Msg-Id: ID (each left out when "-")
//   node stranger.js URL flood SUBJECT HEX COUNT
//       publishes HEX on SUBJECT COUNT times, each from an origin of its own
//       ("flood-<16 hex digits of i>", Tilo-Seq 1)
//   node stranger.js URL listen SUBJECT
//       prints the first message on SUBJECT as text, and ends
//   node stranger.js URL say SUBJECT TEXT...
//       publishes each TEXT on SUBJECT once
// Each prints "published" (or the message) once its messages reached the broker.
"use strict";
const { connect, headers } = require("nats");

function fromHex(hex) {
  return Uint8Array.from(hex.match(/../g) ?? [], (byte) => parseInt(byte, 16));
}

function withHeaders(origin, seq, id) {
  const h = headers();
  if (origin !== "-") h.set("Tilo-Origin", origin);
  if (seq !== "-") h.set("Tilo-Seq", seq);
  if (id !== "-") h.set("Nats-Msg-Id", id);
  return h;
}

async function main() {
  const [url, mode, subject, ...rest] = process.argv.slice(2);
  const nc = await connect({ servers: url });
  if (mode === "forge") {
    const [hex, origin, seq, id] = rest;
    nc.publish(subject, fromHex(hex), { headers: withHeaders(origin, seq, id) });
  } else if (mode === "flood") {
    const [hex, count] = rest;
    const data = fromHex(hex);
    for (let i = 0; i < Number(count); ++i) {
      const origin = "flood-" + i.toString(16).padStart(16, "0");
      nc.publish(subject, data, { headers: withHeaders(origin, "1", origin + ":1") });
      if (i % 1000 === 999) await nc.flush();
    }
  } else if (mode === "listen") {
    const sub = nc.subscribe(subject, { max: 1 });
    await nc.flush();
    console.log("ready");
    for await (const msg of sub) {
      console.log(new TextDecoder().decode(msg.data));
    }
    await nc.drain();
    return;
  } else if (mode === "say") {
    for (const text of rest) nc.publish(subject, new TextEncoder().encode(text));
  } else {
    throw new Error("usage: stranger.js URL forge|flood|listen|say SUBJECT ...");
  }
  await nc.flush();
  console.log("published");
  await nc.drain();
}

main().catch((error) => {
  console.error(String(error));
  process.exit(1);
});
