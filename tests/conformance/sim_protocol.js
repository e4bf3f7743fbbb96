#!/usr/bin/env node
// Raw-socket checks of qvdesk-sim's TWS side where @stoqey/ib cannot go: server versions below
// 145, the version negotiation, field counts written by hand from the protocol fact sheet,
// faults, order answers and timed traffic. Uses only node's own net module.
//
// usage: node sim_protocol.js <qvdesk-sim> <scenario folder>
"use strict";

const { spawn } = require("node:child_process");
const net = require("node:net");
const path = require("node:path");

const [simPath, scenarioDir] = process.argv.slice(2);
if (!simPath || !scenarioDir) {
  process.stderr.write("usage: sim_protocol.js <qvdesk-sim> <scenario folder>\n");
  process.exit(2);
}
const WAIT_MS = 5000;
setTimeout(() => {
  process.stderr.write("sim_protocol: FAIL: no result within 90 s\n");
  process.exit(1);
}, 90000).unref();

// ---- the simulator ----
const sims = [];
function startSim(scenario, serverVersion = 176) {
  return new Promise((resolve, reject) => {
    const child = spawn(simPath, ["--scenario", path.join(scenarioDir, scenario), "--tws-port", "0",
      "--server-version", String(serverVersion), "--max-seconds", "120"], { stdio: ["ignore", "pipe", "pipe"] });
    sims.push(child);
    let out = "";
    const timer = setTimeout(() => reject(new Error(`${scenario}: no TWS line`)), WAIT_MS);
    child.stderr.on("data", () => {});
    child.stdout.on("data", (d) => {
      out += d.toString();
      const m = /^TWS 127\.0\.0\.1:(\d+)$/m.exec(out);
      if (m) {
        clearTimeout(timer);
        resolve(Number(m[1]));
      }
    });
    child.on("exit", (code) => reject(new Error(`${scenario}: qvdesk-sim exited with ${code}`)));
  });
}

// ---- a minimal client: raw bytes in, frames out ----
function frame(fields) {
  const payload = Buffer.from(fields.map((f) => `${f}\0`).join(""), "latin1");
  const head = Buffer.alloc(4);
  head.writeUInt32BE(payload.length);
  return Buffer.concat([head, payload]);
}

class Conn {
  constructor(port) {
    this.sock = net.connect({ host: "127.0.0.1", port });
    this.sock.setNoDelay(true);
    this.buf = Buffer.alloc(0);
    this.ended = false;
    this.wake = null;
    this.sock.on("data", (d) => { this.buf = Buffer.concat([this.buf, d]); this.poke(); });
    this.sock.on("close", () => { this.ended = true; this.poke(); });
    this.sock.on("error", () => { this.ended = true; this.poke(); });
  }
  poke() { if (this.wake) { const w = this.wake; this.wake = null; w(); } }
  send(bytes) { this.sock.write(bytes); }
  sendFields(fields) { this.send(frame(fields)); }
  announce(range) {
    const text = Buffer.from(range, "latin1");
    const len = Buffer.alloc(4);
    len.writeUInt32BE(text.length);
    this.send(Buffer.concat([Buffer.from("API\0", "latin1"), len, text]));
  }
  // Waits until `ready()` holds or the stream ends or `ms` pass; returns whether it held.
  async until(ready, ms = WAIT_MS) {
    const deadline = Date.now() + ms;
    while (!ready()) {
      if (this.ended) return ready();
      const left = deadline - Date.now();
      if (left <= 0) return false;
      await new Promise((resolve) => {
        const t = setTimeout(resolve, left);
        this.wake = () => { clearTimeout(t); resolve(); };
      });
    }
    return true;
  }
  // The next whole frame as fields, or null at end of stream / time-out.
  async next(ms = WAIT_MS) {
    const whole = () => this.buf.length >= 4 && this.buf.length >= 4 + this.buf.readUInt32BE(0);
    if (!(await this.until(whole, ms))) return null;
    const n = this.buf.readUInt32BE(0);
    const payload = this.buf.subarray(4, 4 + n).toString("utf8");
    this.buf = this.buf.subarray(4 + n);
    const fields = payload.split("\0");
    fields.pop();  // the text after the last NUL is empty
    return fields;
  }
  // Frames until one satisfies `stop` (included), as a list.
  async collect(stop, ms = WAIT_MS) {
    const frames = [];
    for (;;) {
      const f = await this.next(ms);
      if (!f) throw new Error(`stream ended or timed out after ${frames.length} frames`);
      frames.push(f);
      if (stop(f)) return frames;
    }
  }
  async handshake(range = "v100..176", clientId = 1) {
    this.announce(range);
    const reply = await this.next();
    if (!reply) throw new Error("no version reply");
    this.sv = Number(reply[0]);
    this.sendFields([71, 2, clientId, ""]);
    return reply;
  }
  async started(range, clientId) {
    await this.handshake(range, clientId);
    await this.collect((f) => f[0] === "4" && f[3] === "2158");  // the last of the startup burst
    return this;
  }
  close() { this.sock.destroy(); }
}

// ---- the checks ----
const results = [];
async function check(name, fn) {
  try {
    await fn();
    results.push([name, null]);
  } catch (e) {
    results.push([name, e.message]);
  }
}
function expect(what, got, want) {
  if (JSON.stringify(got) !== JSON.stringify(want)) {
    throw new Error(`${what}: got ${JSON.stringify(got)}, expected ${JSON.stringify(want)}`);
  }
}

async function main() {
  const rich = await startSim("rich.json");
  const rich130 = await startSim("rich.json", 130);

  await check("version negotiation", async () => {
    const cases = [
      { port: rich, range: "v100..176", sv: 176 },
      { port: rich, range: "v100..150", sv: 150 },
      { port: rich, range: "v100..176 +PACEAPI", sv: 176 },
      { port: rich, range: "v100..193", sv: 176 },
      { port: rich130, range: "v100..176", sv: 130 },
      { port: rich, range: "v177..190", sv: null },  // no common version: closed unanswered
      { port: rich130, range: "v140..176", sv: null },
    ];
    for (const c of cases) {
      const conn = new Conn(c.port);
      conn.announce(c.range);
      const reply = await conn.next();
      conn.close();
      expect(`${c.range} against ${c.port === rich ? 176 : 130}`, reply ? Number(reply[0]) : null, c.sv);
      if (reply) expect(`${c.range} reply fields`, reply.length, 2);
    }
  });

  await check("startup burst: accounts, next id, farm notices with the 166 JSON field", async () => {
    for (const [sv, noticeFields] of [[176, 6], [165, 5]]) {
      const conn = new Conn(rich);
      await conn.handshake(`v100..${sv}`, 11);
      const frames = await conn.collect((f) => f[0] === "4" && f[3] === "2158");
      conn.close();
      expect("managed accounts", frames.find((f) => f[0] === "15"), ["15", "1", "DU1234567,DU7654321,U2345678"]);
      expect("next valid id", frames.find((f) => f[0] === "9"), ["9", "1", "101"]);
      for (const f of frames.filter((x) => x[0] === "4")) expect(`notice ${f[3]} at ${sv}`, f.length, noticeFields);
    }
  });

  await check("open orders and statuses: field counts by server version", async () => {
    // IN 5 plain case: 136 at 170..176, 131 at 162..169, counted by hand for the others.
    const in5 = { 176: 136, 170: 136, 169: 131, 164: 131, 150: 127, 144: 126, 130: 119, 100: 105 };
    for (const [sv, count] of Object.entries(in5)) {
      const conn = await new Conn(rich).started(`v100..${sv}`, 20 + Number(sv));
      conn.sendFields([16, 1]);
      const frames = await conn.collect((f) => f[0] === "53");
      conn.close();
      const opens = frames.filter((f) => f[0] === "5");
      expect(`open orders at ${sv}`, opens.length, 10);
      for (const f of opens) expect(`IN 5 fields at ${sv} (order ${f[Number(sv) < 145 ? 2 : 1]})`, f.length, count);
      if (Number(sv) < 145) expect(`IN 5 version field at ${sv}`, opens[0][1], sv);
      const statuses = frames.filter((f) => f[0] === "3");
      expect(`order statuses at ${sv}`, statuses.length, 9);
      for (const f of statuses) {
        expect(`IN 3 fields at ${sv}`, f.length, 12);
        if (Number(sv) < 131) expect(`IN 3 version at ${sv}`, f[1], "6");
      }
      // Order 12: STP LMT at #15..#17 (one later below 145).
      const o = opens[1].slice(Number(sv) < 145 ? 2 : 1);
      expect(`order 12 at ${sv}`, [o[0], o[2], o[12], o[13], o[14], o[15], o[16], o[17]],
        ["12", "MSFT", "SELL", "50", "STP LMT", "395.5", "396.0", "GTC"]);
    }
  });

  await check("P&L fields by server version, first update at once and more later", async () => {
    for (const [sv, fields] of [[128, 3], [129, 4], [135, 5], [176, 5]]) {
      const conn = await new Conn(rich).started(`v100..${sv}`, 40 + sv);
      conn.sendFields([92, 77, "DU1234567", ""]);
      const first = await conn.collect((f) => f[0] === "94");
      expect(`IN 94 at ${sv}`, first[first.length - 1], ["94", "77", "1234.56", "789.01", "-45.67"].slice(0, fields));
      if (sv === 176) {
        const second = await conn.collect((f) => f[0] === "94");
        expect("second update", second[second.length - 1], ["94", "77", "1250.0", "801.5", "-45.67"]);
        conn.sendFields([93, 77]);
      }
      conn.close();
    }
  });

  await check("symbol samples and contract details by server version", async () => {
    for (const sv of [176, 175, 164, 163, 150, 109]) {
      const conn = await new Conn(rich).started(`v100..${sv}`, 60 + sv);
      conn.sendFields([81, 5, "IBM"]);
      const [samples] = (await conn.collect((f) => f[0] === "79")).slice(-1);
      const ibm = ["79", "5", "1", "9579970", "IBM", "STK", "NYSE", "USD", "2", "OPT", "WAR"];
      expect(`IN 79 at ${sv}`, samples, sv >= 176 ? [...ibm, "INTL BUSINESS MACHINES CORP", "e1397346"] : ibm);
      // TSLA has no ISIN, AAPL one: 40 and 42 fields at 176.
      const counts = { 176: [40, 42], 175: [40, 42], 164: [40, 42], 163: [40, 42], 150: [38, 40], 109: [32, 34] }[sv];
      for (const [symbol, count] of [["TSLA", counts[0]], ["AAPL", counts[1]]]) {
        const req = [9, 8, 6, 0, symbol, "STK", "", "0.0", "", "", "SMART", "", "USD", "", "", 0, "", ""];
        if (sv >= 176) req.push("");
        conn.sendFields(req);
        const frames = await conn.collect((f) => f[0] === "52");
        const details = frames.filter((f) => f[0] === "10");
        expect(`IN 10 rows for ${symbol} at ${sv}`, details.length, 1);
        expect(`IN 10 fields for ${symbol} at ${sv}`, details[0].length, count);
      }
      conn.close();
    }
  });

  await check("contract details: long name escaped from 153, unknown symbol gives 200 without an end", async () => {
    for (const [sv, name] of [[176, "Caf\\u00e9 Cr\\u00e8me Holdings"], [152, "Café Crème Holdings"]]) {
      const conn = await new Conn(rich).started(`v100..${sv}`, 90 + sv);
      const req = [9, 8, 7, 0, "CAFE", "STK", "", "0.0", "", "", "SMART", "", "USD", "", "", 0, "", ""];
      if (sv >= 176) req.push("");
      conn.sendFields(req);
      const [row] = (await conn.collect((f) => f[0] === "52")).filter((f) => f[0] === "10");
      expect(`long name at ${sv}`, row[sv < 164 ? 21 : 19], name);  // version and size multiplier below 164
      req[2] = 8;
      req[4] = "NOSUCH";
      conn.sendFields(req);
      const answer = await conn.next();
      expect("unknown symbol", answer.slice(0, 4), ["4", "2", "8", "200"]);
      conn.sendFields([17, 1]);  // the next frame is the answer to this, so no IN 52 came for 8
      expect("after the error", (await conn.next())[0], "15");
      conn.close();
    }
  });

  await check("orders: wrong field count, unknown order, filled order, cancel answers", async () => {
    const conn = await new Conn(rich).started("v100..176", 120);
    conn.sendFields([3, 500, 0, "AAPL", "STK"]);
    let f = await conn.next();
    expect("short PLACE_ORDER", f.slice(0, 4), ["4", "2", "500", "320"]);
    conn.sendFields([4, 1, 999, ""]);
    f = await conn.next();
    expect("cancel of an unknown order", f.slice(0, 4), ["4", "2", "999", "10147"]);
    conn.sendFields([4, 1, 15, ""]);
    f = await conn.next();
    expect("cancel of a filled order", f.slice(0, 4), ["4", "2", "15", "10148"]);
    conn.sendFields([4, 1, 14, ""]);
    const frames = await conn.collect((x) => x[0] === "4");
    expect("cancel answer kinds", frames.map((x) => x[0] === "3" ? `3:${x[2]}` : x[0]),
      ["3:PendingCancel", "5", "3:Cancelled", "4"]);
    expect("cancel notice", frames[3].slice(2, 5), ["14", "202", "Order Canceled - reason:"]);
    conn.close();
  });

  await check("a market order at 176 is accepted and fills: execution and commission", async () => {
    // OUT 3 at 176 for a plain MKT stock order, 115 fields, written from the protocol table.
    const D = "1.7976931348623157E308";
    const out = new Array(115).fill("");
    const set = { 0: "3", 1: "300", 2: "0", 3: "AAPL", 4: "STK", 6: "0.0", 9: "SMART", 11: "USD", 16: "BUY",
      17: "10", 18: "MKT", 21: "DAY", 23: "DU1234567", 25: "0", 27: "1", 44: "0", 46: "-1", 97: "0",
      110: "2147483647", 111: "2147483647" };
    for (const k of [28, 29, 30, 31, 32, 33, 34, 36, 47, 50, 53, 54, 56, 62, 67, 78, 81, 82, 85, 87, 88, 89, 90,
      106, 107, 108, 112]) out[k] = "0";
    for (const k of [92, 93, 94, 95, 96]) out[k] = D;
    for (const [k, v] of Object.entries(set)) out[k] = v;
    const conn = await new Conn(rich).started("v100..176", 130);
    conn.sendFields(out);
    const frames = await conn.collect((f) => f[0] === "59");
    conn.close();
    expect("answer kinds", frames.map((f) => f[0] === "3" ? `3:${f[2]}` : f[0]),
      ["5", "3:Submitted", "11", "5", "3:Filled", "59"]);
    expect("IN 5 fields", frames[0].length, 136);
    const exec = frames[2];
    expect("IN 11 fields", exec.length, 31);
    expect("IN 11 order, side, shares, price", [exec[1], exec[2], exec[18], exec[19], exec[20]],
      ["-1", "300", "BOT", "10", "189.84"]);
    expect("IN 59 matches the execution", [frames[5].length, frames[5][2]], [8, exec[14]]);
  });

  await check("client id in use: 326 then close; the first connection goes on", async () => {
    const first = await new Conn(rich).started("v100..176", 555);
    const second = new Conn(rich);
    await second.handshake("v100..176", 555);
    const f = await second.next();
    expect("326 notice", f.slice(0, 4), ["4", "2", "-1", "326"]);
    expect("then end of stream", await second.next(), null);
    expect("closed", second.ended, true);
    first.sendFields([17, 1]);
    expect("first still served", (await first.next())[0], "15");
    first.close();
    const rejecting = await startSim("duplicate_client_id.json");
    const third = new Conn(rejecting);
    await third.handshake("v100..176", 1);
    expect("scenario rejects every id", (await third.next()).slice(0, 4), ["4", "2", "-1", "326"]);
    expect("then end of stream (scenario)", await third.next(), null);
  });

  await check("faults: silent, close mid-message, oversized length", async () => {
    const silent = new Conn(await startSim("silent.json"));
    silent.announce("v100..176");
    // Absence can only be checked for a while; the connection must stay open meanwhile.
    expect("silent: nothing within 500 ms", await silent.until(() => silent.buf.length > 0, 500), false);
    expect("silent: still open", silent.ended, false);
    silent.close();

    const mid = new Conn(await startSim("close_mid_message.json"));
    await mid.handshake();
    await mid.until(() => false, WAIT_MS);  // returns at end of stream
    expect("close mid-message: ended", mid.ended, true);
    const declared = mid.buf.length >= 4 ? mid.buf.readUInt32BE(0) : null;
    expect("close mid-message: partial frame", mid.buf.length > 0 && (declared === null || mid.buf.length < 4 + declared), true);

    const big = new Conn(await startSim("oversized.json"));
    await big.handshake();
    expect("oversized: a length arrives", await big.until(() => big.buf.length >= 4), true);
    expect("oversized: above 0xFFFFFF", big.buf.readUInt32BE(0) > 0xFFFFFF, true);
    big.close();
  });

  await check("timed order traffic after START_API", async () => {
    const conn = await new Conn(await startSim("order_traffic.json")).started("v100..176", 3);
    const frames = await conn.collect((f) => f[0] === "3" && f[2] === "Filled");
    conn.close();
    expect("sequence", frames.map((f) => (f[0] === "4" ? `4:${f[3]}` : f[0] === "3" ? `3:${f[2]}:${f[3]}` : f[0])),
      ["5", "3:Submitted:40", "4:399", "5", "3:Filled:100"]);
  });
}

main().catch((e) => results.push(["harness", e.message])).finally(() => {
  for (const s of sims) s.kill("SIGTERM");
  let failed = 0;
  for (const [name, error] of results) {
    if (error) failed++;
    process.stdout.write(`${error ? "FAIL" : "ok  "} ${name}${error ? `\n     ${error}` : ""}\n`);
  }
  process.stdout.write(`${results.length - failed} passed, ${failed} failed\n`);
  process.exit(failed ? 1 : 0);
});
