#!/usr/bin/env node
// End-to-end test of the web application in headless Chromium: the receiver runs on loopback with
// an sbs input feed, messages are sent in, and the three tabs are checked as a user sees them.
// Usage: web_ui_test.js <ovedrix binary> <screenshot dir>
// Exits 77 (skipped) when Chromium or playwright-core is not installed.
'use strict';
const assert = require('assert');
const fs = require('fs');
const net = require('net');
const os = require('os');
const path = require('path');
const http = require('http');
const { spawn } = require('child_process');

const [binaryArg, shotDirArg] = process.argv.slice(2);
if (!binaryArg || !shotDirArg) {
  console.error('usage: web_ui_test.js <ovedrix binary> <screenshot dir>');
  process.exit(2);
}
const binary = path.resolve(binaryArg);
const shotDir = path.resolve(shotDirArg);
const CHROMIUM = process.env.OVX_CHROMIUM || '/usr/bin/chromium';
const SKIP = 77;

let chromium;
try {
  ({ chromium } = require(path.join(__dirname, '..', '..', 'web', 'node_modules', 'playwright-core')));
} catch (e) {
  console.log('SKIP: playwright-core not installed (npm ci in web/)');
  process.exit(SKIP);
}
if (!fs.existsSync(CHROMIUM)) {
  console.log('SKIP: no Chromium at ' + CHROMIUM);
  process.exit(SKIP);
}

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
    srv.on('error', reject);
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function until(what, fn, timeoutMs = 30000) {
  const deadline = Date.now() + timeoutMs;
  let last;
  while (Date.now() < deadline) {
    try {
      const v = await fn();
      if (v) return v;
    } catch (e) {
      last = e;
    }
    await sleep(200);
  }
  throw new Error('timed out waiting for ' + what + (last ? ': ' + last.message : ''));
}

function rpc(port, req, data) {
  return new Promise((resolve, reject) => {
    const body = JSON.stringify({ req, data });
    // The receiver's replies carry Content-Length beside chunked framing, which Node's strict
    // parser refuses; browsers take the chunked framing.
    const r = http.request({ host: '127.0.0.1', port, path: '/json', method: 'POST', insecureHTTPParser: true,
      headers: { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(body) } }, (res) => {
      let text = '';
      res.on('data', (c) => (text += c));
      res.on('end', () => {
        try { resolve(JSON.parse(text)); } catch (e) { reject(e); }
      });
    });
    r.on('error', reject);
    r.end(body);
  });
}

// One sbs line: date, time, MHz, mode, registration, ack, label, block id, msg no, flight, text.
function sbsLine(m) {
  return ['2026-01-01', '00:00:00', m.mhz, '2', m.reg, '\x15', m.label, m.block || '3', m.msgno, m.flight, m.text].join(',') + '\r\n';
}

async function main() {
  fs.mkdirSync(shotDir, { recursive: true });
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'ovx-browser-'));
  const httpPort = await freePort();
  const feedPort = await freePort();
  const receiver = spawn(binary, ['--http-port', String(httpPort), '--inServer', 'sbs:' + feedPort, '--no-console'],
    { cwd: work, stdio: ['ignore', 'pipe', 'pipe'] });
  let receiverOutput = '';
  receiver.on('error', (e) => (receiverOutput += 'cannot start the receiver: ' + e.message + '\n'));
  receiver.stdout.on('data', (d) => (receiverOutput += d));
  receiver.stderr.on('data', (d) => (receiverOutput += d));
  let browser;
  const failures = [];
  try {
    await until('the web server', () => rpc(httpPort, 'getConfig', {}).then((r) => r.status === 'OK'), 60000);
    const feed = await until('the input feed', () => new Promise((resolve) => {
      const s = net.connect(feedPort, '127.0.0.1', () => resolve(s));
      s.on('error', () => resolve(null));
    }));
    const send = (m) => feed.write(sbsLine(m));
    const sent = [
      { reg: '.D-AIBC', mhz: '131.550', label: 'H1', msgno: 'M01A', flight: 'LH0400', text: 'FIRST MESSAGE FROM D-AIBC' },
      { reg: '.G-EUPA', mhz: '131.725', label: '5Z', msgno: 'M02B', flight: 'BA0117', text: 'SECOND <b>NOT BOLD</b>' },
      { reg: '.F-GKXA', mhz: '131.825', label: 'Q0', msgno: 'M03C', flight: 'AF1234', text: '' },
    ];
    for (const m of sent) {
      send(m);
      await sleep(1100);  // distinct seconds: the dispatcher drops same-second duplicates only, but keep order clear
    }
    await until('the messages in the recent list', () =>
      rpc(httpPort, 'getMessages', { id: 0, timestamp: 0 }).then((r) => r.messages && Object.keys(r.messages).length === 3));

    browser = await chromium.launch({
      executablePath: CHROMIUM,
      headless: true,
      args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
        '--disable-component-update', '--disable-sync'],
    });
    const context = await browser.newContext({ viewport: { width: 1400, height: 900 } });
    const page = await context.newPage();
    const jsErrors = [];
    const outside = [];
    page.on('pageerror', (e) => jsErrors.push('page error: ' + e.message));
    page.on('console', (msg) => {
      // Aircraft pictures are not configured here: their 404s are expected resource failures.
      if (msg.type() === 'error' && !/Failed to load resource/.test(msg.text())) jsErrors.push('console: ' + msg.text());
    });
    page.on('request', (req) => {
      if (!req.url().startsWith('http://127.0.0.1:' + httpPort + '/')) outside.push(req.url());
    });
    const base = 'http://127.0.0.1:' + httpPort + '/';

    // ---- Log tab: newest first, every field of the block, new messages arrive on top.
    await page.goto(base);
    await page.waitForSelector('#log-list .msg-block', { timeout: 30000 });
    await until('three log blocks', async () => (await page.$$('#log-list .msg-block')).length === 3);
    const regs = await page.$$eval('#log-list .msg-addr .mf-value', (els) => els.map((e) => e.textContent));
    assert.deepStrictEqual(regs, ['.F-GKXA', '.G-EUPA', '.D-AIBC'], 'log order newest first');
    const second = await page.$eval('#log-list .msg-block:nth-child(2)', (b) => ({
      text: b.querySelector('.msg-text').textContent,
      html: b.querySelector('.msg-text').innerHTML,
      freq: b.querySelector('.msg-freq .mf-value').textContent,
      label: b.querySelector('.msg-label .mf-value').textContent,
      source: b.querySelector('.msg-source .mf-value').textContent,
      flight: b.querySelector('.msg-flightid .mf-value').textContent,
      msgno: b.querySelector('.msg-msgno .mf-value').textContent,
      ack: b.querySelector('.msg-ack .mf-value').textContent,
      time: b.querySelector('.msg-time').textContent,
    }));
    assert.strictEqual(second.text, 'SECOND <b>NOT BOLD</b>', 'text shown as text');
    assert.ok(!/<b>/.test(second.html) || /&lt;b&gt;/.test(second.html), 'message text is not parsed as HTML');
    assert.strictEqual(second.freq, '131.725 MHz');
    assert.ok(second.label.startsWith('5Z'), 'label ' + second.label);
    assert.ok(second.source.startsWith('Network'), 'source ' + second.source);
    assert.strictEqual(second.flight, 'BA0117');
    assert.strictEqual(second.msgno, 'M02B');
    assert.strictEqual(second.ack, 'NACK');
    assert.ok(/^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}$/.test(second.time), 'time ' + second.time);
    const version = await page.textContent('#version');
    assert.strictEqual(version, 'v.20181201');

    send({ reg: '.D-AIBC', mhz: '131.550', label: 'H1', msgno: 'M04D', flight: 'LH0400', text: 'FOURTH, LATER ON' });
    await until('the new message on top', async () =>
      (await page.textContent('#log-list .msg-block:first-child .msg-text')) === 'FOURTH, LATER ON');
    assert.strictEqual((await page.$$('#log-list .msg-block')).length, 4);
    await page.screenshot({ path: path.join(shotDir, 'log.png'), fullPage: true });

    // ---- Flights tab: lists the aircraft, sorts by a clicked column, kept after a reload.
    await page.click('#tab-btn-flights');
    await until('three aircraft rows', async () => (await page.$$('#flights-table tbody tr')).length === 3);
    const flightRegs = () => page.$$eval('#flights-table tbody tr', (rows) => rows.map((r) => r.getAttribute('data-regno')));
    assert.deepStrictEqual(await flightRegs(), ['.F-GKXA', '.G-EUPA', '.D-AIBC'], 'default: newest start first');
    await page.click('#flights-table th[data-column="regno"]');
    await until('rows sorted by registration', async () =>
      JSON.stringify(await flightRegs()) === JSON.stringify(['.D-AIBC', '.F-GKXA', '.G-EUPA']));
    await page.click('#flights-table th[data-column="regno"]');
    await until('rows sorted by registration, descending', async () =>
      JSON.stringify(await flightRegs()) === JSON.stringify(['.G-EUPA', '.F-GKXA', '.D-AIBC']));
    const msgsOfFirst = await page.$eval('#flights-table tbody tr[data-regno=".D-AIBC"] td.col-msgs', (td) => td.textContent);
    assert.strictEqual(msgsOfFirst, '2');
    const indicator = await page.$eval('#flights-table tbody tr td.col-activity img', (i) => i.getAttribute('src'));
    assert.strictEqual(indicator, '/img/ind-active.png');
    await page.reload();
    await until('the Flights tab after reload', async () =>
      (await page.$eval('#page-flights', (p) => !p.hidden)) && (await page.$$('#flights-table tbody tr')).length === 3);
    assert.deepStrictEqual(await flightRegs(), ['.G-EUPA', '.F-GKXA', '.D-AIBC'], 'sort kept after reload');
    await page.screenshot({ path: path.join(shotDir, 'flights.png'), fullPage: true });

    // ---- Data tab: the first row is selected and its messages listed; another row switches.
    await page.click('#tab-btn-data');
    await until('data rows', async () => (await page.$$('#data-table tbody tr')).length === 3);
    await until('the first aircraft selected', async () =>
      (await page.textContent('#ac-regno')) === '.G-EUPA' && (await page.$$('#ac-messages .msg-block')).length === 1);
    assert.strictEqual(await page.textContent('#ac-messages .msg-text'), 'SECOND <b>NOT BOLD</b>');
    await page.click('#data-table tbody tr[data-regno=".D-AIBC"]');
    await until('the other aircraft\'s messages', async () =>
      (await page.textContent('#ac-regno')) === '.D-AIBC' && (await page.$$('#ac-messages .msg-block')).length === 2);
    const texts = await page.$$eval('#ac-messages .msg-text', (els) => els.map((e) => e.textContent));
    assert.deepStrictEqual(texts, ['FOURTH, LATER ON', 'FIRST MESSAGE FROM D-AIBC'], 'newest on top');
    assert.strictEqual(await page.textContent('#ac-count-all'), '2');
    assert.strictEqual(await page.textContent('#ac-count-text'), '2');
    const idleClass = await page.getAttribute('#ac-idle', 'class');
    assert.strictEqual(idleClass, 'idle-active');
    // "Show empty" hides the aircraft's messages without text.
    await page.click('#data-table tbody tr[data-regno=".F-GKXA"]');
    await until('the empty message listed', async () => (await page.$$('#ac-messages .msg-block.msg-empty')).length === 1);
    await page.uncheck('#ac-show-empty');
    assert.strictEqual(await page.isVisible('#ac-messages .msg-block.msg-empty'), false);
    await page.check('#ac-show-empty');
    await page.click('#data-table tbody tr[data-regno=".D-AIBC"]');
    await until('selection back', async () => (await page.$$('#ac-messages .msg-block')).length === 2);
    await page.screenshot({ path: path.join(shotDir, 'data.png'), fullPage: true });

    await sleep(1500);  // let the polls run once more before judging the console
    assert.deepStrictEqual(jsErrors, [], 'JavaScript errors');
    assert.deepStrictEqual(outside, [], 'requests outside the receiver');
    feed.destroy();
  } catch (e) {
    failures.push(e);
  } finally {
    if (browser) await browser.close().catch(() => {});
    receiver.kill('SIGTERM');
    await new Promise((r) => { if (receiver.exitCode !== null) r(); else receiver.on('exit', r); setTimeout(r, 5000); });
    fs.rmSync(work, { recursive: true, force: true });
  }
  if (failures.length) {
    console.error('FAIL: ' + (failures[0].stack || failures[0]));
    console.error('receiver output:\n' + receiverOutput.slice(-3000));
    process.exit(1);
  }
  console.log('browser test passed; screenshots in ' + shotDir);
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
