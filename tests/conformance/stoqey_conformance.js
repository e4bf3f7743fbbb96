#!/usr/bin/env node
// Drives the independent TWS client @stoqey/ib against qvdesk-sim at one server version and
// checks that it decodes exactly what the scenario holds, with no decoding error and no
// leftover field, and that a LMT order it places and cancels round-trips.
//
// usage: node stoqey_conformance.js <qvdesk-sim> <scenario.json> <server-version>
"use strict";

const { spawn } = require("node:child_process");
const fs = require("node:fs");
const path = require("node:path");

const OVERALL_TIMEOUT_MS = 45000;
const STEP_TIMEOUT_MS = 10000;

function die(message) {
  process.stderr.write(`conformance: FAIL: ${message}\n`);
  process.exit(1);
}

let ibModule;
try {
  ibModule = require("@stoqey/ib");
} catch (e) {
  // Installed by scripts/setup (npm ci); CTest reads the skip code.
  process.stdout.write(
    `conformance: SKIP: @stoqey/ib is not installed; run "npm ci" in ${__dirname} (scripts/setup does)\n`);
  process.exit(77);
}
const { IBApi, EventName, SecType, OrderAction, OrderType } = ibModule;

const [simPath, scenarioPath, versionText] = process.argv.slice(2);
if (!simPath || !scenarioPath || !versionText) {
  die("usage: stoqey_conformance.js <qvdesk-sim> <scenario.json> <server-version>");
}
const sv = Number(versionText);
if (!(sv >= 145 && sv <= 176)) {
  die(`server version ${versionText}: the peer decodes open orders like IB's clients only from 145`);
}
const scenario = JSON.parse(fs.readFileSync(scenarioPath, "utf8"));

const overall = setTimeout(() => die(`no result within ${OVERALL_TIMEOUT_MS} ms`), OVERALL_TIMEOUT_MS);

// ---- comparison helpers ----
const failures = [];
function check(what, actual, expected) {
  const same = typeof expected === "number" || typeof actual === "number"
    ? Number(actual) === Number(expected) || (Number.isNaN(Number(actual)) && Number.isNaN(Number(expected)))
    : actual === expected;
  if (!same) failures.push(`${what}: got ${JSON.stringify(actual)}, expected ${JSON.stringify(expected)}`);
}
function checkCount(what, actual, expected) {
  if (actual !== expected) failures.push(`${what}: got ${actual} items, expected ${expected}`);
}
// Scenario values may be numbers or wire text; compare as numbers whenever both read as one.
function value(v) {
  if (typeof v === "string" && v.trim() !== "" && !Number.isNaN(Number(v))) return Number(v);
  return v;
}

// ---- the simulator ----
const sim = spawn(simPath, ["--scenario", scenarioPath, "--tws-port", "0", "--server-version",
  String(sv), "--max-seconds", String(OVERALL_TIMEOUT_MS / 1000 + 5)], { stdio: ["ignore", "pipe", "pipe"] });
let simLog = "";
sim.stderr.on("data", (d) => { simLog += d.toString(); });
sim.on("exit", (code, signal) => {
  if (!finished) die(`qvdesk-sim ended early (code ${code}, signal ${signal})\n${simLog}`);
});
let finished = false;

function simPort() {
  return new Promise((resolve, reject) => {
    let out = "";
    const timer = setTimeout(() => reject(new Error("qvdesk-sim printed no TWS line")), STEP_TIMEOUT_MS);
    sim.stdout.on("data", (d) => {
      out += d.toString();
      const m = /^TWS 127\.0\.0\.1:(\d+)$/m.exec(out);
      if (m) {
        clearTimeout(timer);
        resolve(Number(m[1]));
      }
    });
  });
}

// ---- the peer ----
let ib;
const decodeErrors = [];
const serverErrors = [];
const waiters = new Set();

// Resolves once `done(items)` says so, collecting events of `event` that `accept` keeps.
function collect(what, events, done) {
  return new Promise((resolve, reject) => {
    const items = [];
    const handlers = [];
    const finish = (err) => {
      clearTimeout(timer);
      for (const [ev, h] of handlers) ib.off(ev, h);
      waiters.delete(waiter);
      if (err) reject(err); else resolve(items);
    };
    const timer = setTimeout(() => finish(new Error(`${what}: no answer within ${STEP_TIMEOUT_MS} ms`)),
      STEP_TIMEOUT_MS);
    const waiter = { fail: (e) => finish(e) };
    waiters.add(waiter);
    for (const [ev, map] of Object.entries(events)) {
      const h = (...args) => {
        const item = map(...args);
        if (item !== undefined) items.push(item);
        if (done(items, ev, args)) finish();
      };
      handlers.push([ev, h]);
      ib.on(ev, h);
    }
  });
}

async function main() {
  const port = await simPort();
  ib = new IBApi({ host: "127.0.0.1", port });
  ib.on(EventName.error, (err, code, reqId) => {
    const text = err && err.message ? err.message : String(err);
    if (/Decoding error|Underrun|unprocessed data/i.test(text)) {
      decodeErrors.push(text);
      for (const w of waiters) w.fail(new Error(`decode error: ${text}`));
    } else {
      serverErrors.push({ code, reqId, text });
    }
  });

  // Connect: managed accounts and next valid id arrive unasked.
  const connected = collect("connect", {
    [EventName.managedAccounts]: (list) => ({ kind: "accounts", list }),
    [EventName.nextValidId]: (id) => ({ kind: "id", id }),
  }, (items) => items.some((i) => i.kind === "accounts") && items.some((i) => i.kind === "id"));
  ib.connect(7);
  const hello = await connected;
  check("server version", ib.serverVersion, sv);
  check("managed accounts", hello.find((i) => i.kind === "accounts").list, scenario.accounts.join(","));
  let nextId = hello.find((i) => i.kind === "id").id;
  check("next valid id", nextId, scenario.next_valid_id ?? 1);

  // Account summary: every scenario row for the tags asked, ledger rows through $LEDGER:ALL.
  const plainTags = [...new Set((scenario.summary ?? []).map((r) => r.tag))]
    .filter((t) => !["UnrealizedPnL", "RealizedPnL"].includes(t));
  const summaryAsked = collect("account summary", {
    [EventName.accountSummary]: (reqId, account, tag, val, currency) =>
      reqId === 9001 ? { account, tag, value: val, currency } : undefined,
    [EventName.accountSummaryEnd]: () => undefined,
  }, (_items, ev, args) => ev === EventName.accountSummaryEnd && args[0] === 9001);
  ib.reqAccountSummary(9001, "All", [...plainTags, "$LEDGER:ALL"].join(","));
  const rows = await summaryAsked;
  ib.cancelAccountSummary(9001);
  checkCount("summary rows", rows.length, (scenario.summary ?? []).length);
  (scenario.summary ?? []).forEach((want, k) => {
    const got = rows[k] ?? {};
    check(`summary[${k}].account`, got.account, want.account);
    check(`summary[${k}].tag`, got.tag, want.tag);
    check(`summary[${k}].value`, value(got.value), value(want.value));
    check(`summary[${k}].currency`, got.currency, want.currency ?? "");
  });

  // Positions.
  const positionsAsked = collect("positions", {
    [EventName.position]: (account, contract, pos, avgCost) => ({ account, contract, pos, avgCost }),
    [EventName.positionEnd]: () => undefined,
  }, (_items, ev) => ev === EventName.positionEnd);
  ib.reqPositions();
  const positions = await positionsAsked;
  ib.cancelPositions();
  checkCount("positions", positions.length, (scenario.positions ?? []).length);
  (scenario.positions ?? []).forEach((want, k) => {
    const got = positions[k] ?? { contract: {} };
    check(`positions[${k}].account`, got.account, want.account);
    check(`positions[${k}].conId`, got.contract.conId, want.con_id);
    check(`positions[${k}].symbol`, got.contract.symbol, want.symbol);
    check(`positions[${k}].position`, got.pos, value(want.position));
    check(`positions[${k}].avgCost`, got.avgCost, value(want.avg_cost ?? 0));
  });

  // All open orders with their statuses.
  const ordersAsked = collect("open orders", {
    [EventName.openOrder]: (orderId, contract, order, state) => ({ kind: "open", orderId, contract, order, state }),
    [EventName.orderStatus]: (orderId, status, filled, remaining, avgFillPrice) =>
      ({ kind: "status", orderId, status, filled, remaining, avgFillPrice }),
    [EventName.openOrderEnd]: () => undefined,
  }, (_items, ev) => ev === EventName.openOrderEnd);
  ib.reqAllOpenOrders();
  const orderItems = await ordersAsked;
  const opens = orderItems.filter((i) => i.kind === "open");
  const statuses = orderItems.filter((i) => i.kind === "status");
  const wantOrders = scenario.orders ?? [];
  checkCount("open orders", opens.length, wantOrders.length);
  checkCount("order statuses", statuses.length, wantOrders.filter((o) => o.status_record).length);
  wantOrders.forEach((want, k) => {
    const got = opens[k] ?? { contract: {}, order: {}, state: {} };
    const at = `orders[${k}]`;
    check(`${at}.orderId`, got.orderId, want.order_id);
    check(`${at}.symbol`, got.contract.symbol, want.symbol);
    check(`${at}.action`, got.order.action, want.action ?? "BUY");
    check(`${at}.totalQuantity`, got.order.totalQuantity, value(want.quantity));
    check(`${at}.orderType`, got.order.orderType, want.order_type ?? "LMT");
    // TWS writes 0.0 for an order without a limit price.
    check(`${at}.lmtPrice`, got.order.lmtPrice ?? 0, value(want.limit_price ?? 0));
    check(`${at}.tif`, got.order.tif, want.tif ?? "DAY");
    check(`${at}.account`, got.order.account, want.account);
    check(`${at}.status`, got.state.status, want.status);
    if (want.status_record) {
      const st = statuses.find((s) => s.orderId === want.order_id) ?? {};
      const r = want.status_record;
      check(`${at} status.status`, st.status, r.status);
      check(`${at} status.filled`, st.filled, value(r.filled ?? 0));
      check(`${at} status.remaining`, st.remaining, value(r.remaining ?? 0));
      check(`${at} status.avgFillPrice`, st.avgFillPrice, value(r.avg_fill_price ?? 0));
    }
  });

  // P&L: the first update for the first account arrives right after the request.
  const account = scenario.accounts[0];
  const wantPnl = ((scenario.pnl ?? {}).updates ?? []).filter((u) => !u.account || u.account === account);
  if (wantPnl.length) {
    const pnlAsked = collect("P&L", {
      [EventName.pnl]: (reqId, daily, unrealized, realized) =>
        reqId === 9002 ? { daily, unrealized, realized } : undefined,
    }, (items) => items.length >= 1);
    ib.reqPnL(9002, account);
    const [got] = await pnlAsked;
    ib.cancelPnL(9002);
    check("pnl.daily", got.daily, value(wantPnl[0].daily ?? 0));
    check("pnl.unrealized", got.unrealized, value(wantPnl[0].unrealized ?? 0));
    check("pnl.realized", got.realized, value(wantPnl[0].realized ?? 0));
  }

  // Symbol samples: the simulator matches a symbol prefix or a word of the description.
  const contracts = scenario.contracts ?? [];
  let reqId = 9100;
  for (const pattern of ["A", "IBM", "cafe"]) {
    const p = pattern.toLowerCase();
    const want = contracts.filter((c) => c.symbol.toLowerCase().startsWith(p) ||
      (c.description ?? c.long_name ?? "").toLowerCase().includes(p));
    const id = ++reqId;
    const asked = collect(`symbol samples "${pattern}"`, {
      [EventName.symbolSamples]: (r, list) => (r === id ? list : undefined),
    }, (items) => items.length === 1);
    ib.reqMatchingSymbols(id, pattern);
    const [list] = await asked;
    checkCount(`samples "${pattern}"`, list.length, want.length);
    want.forEach((c, k) => {
      const got = list[k] ?? { contract: {} };
      const at = `samples "${pattern}"[${k}]`;
      check(`${at}.conId`, got.contract.conId, c.con_id);
      check(`${at}.symbol`, got.contract.symbol, c.symbol);
      check(`${at}.secType`, got.contract.secType, c.sec_type ?? "STK");
      check(`${at}.primaryExch`, got.contract.primaryExch, c.primary_exchange ?? "NASDAQ");
      check(`${at}.currency`, got.contract.currency, c.currency ?? "USD");
      check(`${at}.derivativeSecTypes`, JSON.stringify(got.derivativeSecTypes ?? []),
        JSON.stringify(c.derivative_types ?? []));
      if (sv >= 176) {
        check(`${at}.description`, got.contract.description, c.description ?? c.long_name ?? "");
        check(`${at}.issuerId`, got.contract.issuerId, c.issuer_id ?? "");
      }
    });
  }

  // Contract details for every contract of the scenario, and a symbol it does not know.
  for (const c of contracts) {
    const id = ++reqId;
    const asked = collect(`contract details ${c.symbol}`, {
      [EventName.contractDetails]: (r, d) => (r === id ? d : undefined),
      [EventName.contractDetailsEnd]: () => undefined,
    }, (_items, ev, args) => ev === EventName.contractDetailsEnd && args[0] === id);
    ib.reqContractDetails(id, { symbol: c.symbol, secType: SecType.STK, exchange: "SMART", currency: "USD" });
    const details = await asked;
    checkCount(`details ${c.symbol}`, details.length, 1);
    const d = details[0] ?? { contract: {} };
    const at = `details ${c.symbol}`;
    check(`${at}.conId`, d.contract.conId, c.con_id);
    check(`${at}.symbol`, d.contract.symbol, c.symbol);
    check(`${at}.secType`, d.contract.secType, c.sec_type ?? "STK");
    check(`${at}.exchange`, d.contract.exchange, c.exchange ?? "SMART");
    check(`${at}.currency`, d.contract.currency, c.currency ?? "USD");
    check(`${at}.primaryExch`, d.contract.primaryExch, c.primary_exchange ?? "NASDAQ");
    check(`${at}.marketName`, d.marketName, c.market_name ?? "NMS");
    check(`${at}.minTick`, d.minTick, value(c.min_tick ?? 0.01));
    check(`${at}.longName`, d.longName, c.long_name ?? "");
    check(`${at}.industry`, d.industry, c.industry ?? "");
    check(`${at}.category`, d.category, c.category ?? "");
    check(`${at}.subcategory`, d.subcategory, c.subcategory ?? "");
    check(`${at}.timeZoneId`, d.timeZoneId, c.time_zone ?? "US/Eastern");
    check(`${at}.tradingHours`, d.tradingHours, c.trading_hours ?? "");
    check(`${at}.liquidHours`, d.liquidHours, c.liquid_hours ?? "");
    if (sv >= 152) check(`${at}.stockType`, d.stockType, c.stock_type ?? "COMMON");
    const isin = (d.secIdList ?? []).find((t) => t.tag === "ISIN");
    check(`${at} ISIN`, isin ? isin.value : "", c.isin ?? "");
  }
  {
    const id = ++reqId;
    const asked = collect("contract details of an unknown symbol", {
      [EventName.error]: (err, code, r) => (r === id ? code : undefined),
    }, (items) => items.length === 1);
    ib.reqContractDetails(id, { symbol: "NOSUCHSYM", secType: SecType.STK, exchange: "SMART", currency: "USD" });
    const [code] = await asked;
    check("unknown symbol error code", code, 200);
  }

  // A LMT order placed and cancelled.
  const target = contracts[0];
  if (target) {
    const orderId = nextId++;
    const placed = collect("place order", {
      [EventName.openOrder]: (id, contract, order, state) =>
        (id === orderId ? { kind: "open", contract, order, state } : undefined),
      [EventName.orderStatus]: (id, status, filled, remaining) =>
        (id === orderId ? { kind: "status", status, filled, remaining } : undefined),
    }, (items) => items.some((i) => i.kind === "open") && items.some((i) => i.kind === "status"));
    ib.placeOrder(orderId, { symbol: target.symbol, secType: SecType.STK, exchange: "SMART", currency: "USD" }, {
      action: OrderAction.BUY, totalQuantity: 10, orderType: OrderType.LMT, lmtPrice: 123.45, tif: "DAY",
      account, transmit: true,
    });
    const answer = await placed;
    const open = answer.find((i) => i.kind === "open");
    const status = answer.find((i) => i.kind === "status");
    check("placed.symbol", open.contract.symbol, target.symbol);
    check("placed.action", open.order.action, "BUY");
    check("placed.totalQuantity", open.order.totalQuantity, 10);
    check("placed.orderType", open.order.orderType, "LMT");
    check("placed.lmtPrice", open.order.lmtPrice, 123.45);
    check("placed.tif", open.order.tif, "DAY");
    check("placed.account", open.order.account, account);
    check("placed.state", open.state.status, "Submitted");
    check("placed.status", status.status, "Submitted");
    check("placed.remaining", status.remaining, 10);

    const cancelled = collect("cancel order", {
      [EventName.orderStatus]: (id, st) => (id === orderId ? { kind: "status", status: st } : undefined),
      [EventName.error]: (err, code, r) => (r === orderId ? { kind: "error", code } : undefined),
    }, (items) => items.some((i) => i.kind === "status" && i.status === "Cancelled") &&
      items.some((i) => i.kind === "error"));
    ib.cancelOrder(orderId);
    const gone = await cancelled;
    check("cancel notice code", gone.find((i) => i.kind === "error").code, 202);
  }

  if (decodeErrors.length) failures.push(...decodeErrors.map((e) => `decode error: ${e}`));
  const expectedErrors = new Set([200, 202]);
  for (const e of serverErrors) {
    if (!expectedErrors.has(e.code)) failures.push(`unexpected error ${e.code} (id ${e.reqId}): ${e.text}`);
  }
  ib.disconnect();
}

main().then(() => {
  finished = true;
  clearTimeout(overall);
  sim.kill("SIGTERM");
  if (failures.length) {
    process.stderr.write(`conformance: FAIL at server version ${sv}:\n  ${failures.join("\n  ")}\n`);
    process.stderr.write(`qvdesk-sim log:\n${simLog}`);
    process.exit(1);
  }
  process.stdout.write(`conformance: @stoqey/ib against qvdesk-sim at server version ${sv} ` +
    `(${path.basename(scenarioPath)}): all checks passed\n`);
  process.exit(0);
}, (e) => {
  finished = true;
  sim.kill("SIGTERM");
  die(`${e.message}\n  ${failures.join("\n  ")}\nqvdesk-sim log:\n${simLog}`);
});
