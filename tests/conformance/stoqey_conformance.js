#!/usr/bin/env node
// Drives the independent TWS client @stoqey/ib against qvdesk-sim at one server version and
// checks that it decodes exactly what the scenario holds, with no decoding error and no
// leftover field: the answers to its requests, successive P&L updates and the scenario's
// unsolicited order traffic (order statuses, open orders, executions, commission reports,
// notices); and that a LMT order it places and cancels round-trips.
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

  // The scenario's unsolicited traffic, collected from the start in arrival order. Answers to
  // the open-orders request are not part of it.
  const traffic = scenario.unsolicited ?? [];
  const trafficOrderIds = new Set(traffic.flatMap((t) =>
    [t.status?.order_id, t.order?.order_id, t.execution?.order_id, t.notice?.id].filter((id) => id !== undefined)));
  const trafficExecIds = new Set(traffic.flatMap((t) =>
    [t.execution?.exec_id, t.commission?.exec_id].filter((id) => id)));
  const unsolicited = [];
  let askingOpenOrders = false;
  const keep = (item) => { if (!askingOpenOrders) unsolicited.push(item); };
  ib.on(EventName.orderStatus, (orderId, status, filled, remaining, avgFillPrice) => {
    if (trafficOrderIds.has(orderId)) keep({ kind: "status", orderId, status, filled, remaining, avgFillPrice });
  });
  ib.on(EventName.openOrder, (orderId, contract, order, state) => {
    if (trafficOrderIds.has(orderId)) keep({ kind: "open", orderId, contract, order, state });
  });
  ib.on(EventName.execDetails, (reqId, contract, execution) => {
    if (trafficOrderIds.has(execution.orderId)) keep({ kind: "execution", reqId, contract, execution });
  });
  ib.on(EventName.commissionReport, (report) => {
    if (trafficExecIds.has(report.execId)) keep({ kind: "commission", report });
  });
  ib.on(EventName.error, (err, code, reqId) => {
    if (trafficOrderIds.has(reqId)) keep({ kind: "notice", id: reqId, code, text: err && err.message });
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
  askingOpenOrders = true;
  ib.reqAllOpenOrders();
  const orderItems = await ordersAsked;
  askingOpenOrders = false;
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
    // Timed updates cycle through the scenario's list: the first two show both the first
    // update and the pacing; without a rate every update comes at once.
    const timed = ((scenario.pnl ?? {}).interval_ms ?? 3000) > 0;
    const wantCount = timed ? 2 : wantPnl.length;
    const pnlAsked = collect("P&L", {
      [EventName.pnl]: (reqId, daily, unrealized, realized) =>
        reqId === 9002 ? { daily, unrealized, realized } : undefined,
    }, (items) => items.length >= wantCount);
    ib.reqPnL(9002, account);
    const updates = await pnlAsked;
    ib.cancelPnL(9002);
    updates.forEach((got, k) => {
      const want = wantPnl[k % wantPnl.length];
      check(`pnl[${k}].daily`, got.daily, value(want.daily ?? 0));
      // The peer leaves out what the server version does not carry.
      if (sv >= 129) check(`pnl[${k}].unrealized`, got.unrealized, value(want.unrealized ?? 0));
      if (sv >= 135) check(`pnl[${k}].realized`, got.realized, value(want.realized ?? 0));
    });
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

  // Contract details for every contract of the scenario (a symbol with several listings gets
  // them all, in scenario order), and a symbol it does not know.
  const listingKey = (c) => `${c.symbol.toLowerCase()}|${c.sec_type ?? "STK"}|${c.currency ?? "USD"}`;
  const asked = new Map();
  for (const c of contracts) {
    const key = listingKey(c);
    if (!asked.has(key)) {
      const id = ++reqId;
      const answer = collect(`contract details ${c.symbol}`, {
        [EventName.contractDetails]: (r, d) => (r === id ? d : undefined),
        [EventName.contractDetailsEnd]: () => undefined,
      }, (_items, ev, args) => ev === EventName.contractDetailsEnd && args[0] === id);
      ib.reqContractDetails(id, { symbol: c.symbol, secType: c.sec_type ?? SecType.STK, exchange: "SMART",
        currency: c.currency ?? "USD" });
      const details = await answer;
      checkCount(`details ${c.symbol}`, details.length, contracts.filter((x) => listingKey(x) === key).length);
      asked.set(key, details);
    }
    const d = asked.get(key).shift() ?? { contract: {} };
    const at = `details ${c.symbol} (${c.con_id})`;
    check(`${at}.conId`, d.contract.conId, c.con_id);
    check(`${at}.symbol`, d.contract.symbol, c.symbol);
    check(`${at}.secType`, d.contract.secType, c.sec_type ?? "STK");
    check(`${at}.exchange`, d.contract.exchange, c.exchange ?? "SMART");
    check(`${at}.currency`, d.contract.currency, c.currency ?? "USD");
    check(`${at}.primaryExch`, d.contract.primaryExch, c.primary_exchange ?? "NASDAQ");
    check(`${at}.marketName`, d.marketName, c.market_name ?? "NMS");
    check(`${at}.minTick`, d.minTick, value(c.min_tick ?? 0.01));
    check(`${at}.multiplier`, d.contract.multiplier, value(c.multiplier ?? ""));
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

  await checkUnsolicited(traffic, unsolicited);

  if (decodeErrors.length) failures.push(...decodeErrors.map((e) => `decode error: ${e}`));
  const expectedErrors = new Set([200, 202, ...traffic.filter((t) => t.notice).map((t) => t.notice.code)]);
  for (const e of serverErrors) {
    if (!expectedErrors.has(e.code)) failures.push(`unexpected error ${e.code} (id ${e.reqId}): ${e.text}`);
  }
  ib.disconnect();
}

// The items the scenario's unsolicited entries stand for, in the order the simulator sends
// them within an entry: status, open order (and its status record), execution, commission,
// notice.
function expectedTraffic(traffic) {
  const out = [];
  for (const t of traffic) {
    const statusItem = (orderId, r) => ({ kind: "status", orderId, status: r.status, filled: value(r.filled ?? 0),
      remaining: value(r.remaining ?? 0), avgFillPrice: value(r.avg_fill_price ?? 0) });
    if (t.status) out.push(statusItem(t.status.order_id, t.status));
    if (t.order) {
      out.push({ kind: "open", orderId: t.order.order_id, order: t.order });
      if (t.order.status_record) out.push(statusItem(t.order.order_id, t.order.status_record));
    }
    if (t.execution) out.push({ kind: "execution", execution: t.execution });
    if (t.commission) out.push({ kind: "commission", commission: t.commission });
    if (t.notice) out.push({ kind: "notice", id: t.notice.id, code: t.notice.code, text: t.notice.text ?? "" });
  }
  return out;
}

async function checkUnsolicited(traffic, got) {
  const want = expectedTraffic(traffic);
  if (!want.length) return;
  const deadline = Date.now() + STEP_TIMEOUT_MS;
  while (got.length < want.length && Date.now() < deadline) await new Promise((r) => setTimeout(r, 50));
  checkCount("unsolicited traffic", got.length, want.length);
  want.forEach((w, k) => {
    const g = got[k] ?? {};
    const at = `unsolicited[${k}]`;
    check(`${at}.kind`, g.kind, w.kind);
    if (g.kind !== w.kind) return;
    if (w.kind === "status") {
      for (const f of ["orderId", "status", "filled", "remaining", "avgFillPrice"]) check(`${at}.${f}`, g[f], w[f]);
    } else if (w.kind === "open") {
      const o = w.order;
      check(`${at}.orderId`, g.orderId, w.orderId);
      check(`${at}.symbol`, g.contract.symbol, o.symbol);
      check(`${at}.action`, g.order.action, o.action ?? "BUY");
      check(`${at}.totalQuantity`, g.order.totalQuantity, value(o.quantity));
      check(`${at}.orderType`, g.order.orderType, o.order_type ?? "LMT");
      check(`${at}.lmtPrice`, g.order.lmtPrice ?? 0, value(o.limit_price ?? 0));
      check(`${at}.account`, g.order.account, o.account);
      check(`${at}.state`, g.state.status, o.status);
    } else if (w.kind === "execution") {
      const e = w.execution;
      check(`${at}.reqId`, g.reqId, -1);
      check(`${at}.orderId`, g.execution.orderId, e.order_id);
      check(`${at}.conId`, g.contract.conId, e.con_id ?? 0);
      check(`${at}.symbol`, g.contract.symbol, e.symbol);
      check(`${at}.acctNumber`, g.execution.acctNumber, e.account);
      check(`${at}.side`, g.execution.side, e.side ?? "BOT");
      check(`${at}.shares`, g.execution.shares, value(e.shares ?? 0));
      check(`${at}.price`, g.execution.price, value(e.price ?? 0));
      if (e.exec_id) check(`${at}.execId`, g.execution.execId, e.exec_id);
    } else if (w.kind === "commission") {
      const c = w.commission;
      check(`${at}.execId`, g.report.execId, c.exec_id);
      check(`${at}.commission`, g.report.commission, value(c.commission ?? 1.0));
      check(`${at}.currency`, g.report.currency, c.currency ?? "USD");
      // TWS's "not applicable" (the largest double) reads as absent.
      check(`${at}.realizedPNL`, g.report.realizedPNL ?? "unset", c.realized_pnl === undefined ? "unset" : value(c.realized_pnl));
    } else if (w.kind === "notice") {
      check(`${at}.id`, g.id, w.id);
      check(`${at}.code`, g.code, w.code);
      check(`${at}.text`, g.text, w.text);
    }
  });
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
