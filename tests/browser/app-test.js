// Drives the Quenby web app in headless Chromium: starts the app on a free
// loopback port, uploads the fixture, picks the columns, runs the analysis,
// compares the BF10 on the page with the same call made in R, checks the
// figure, feeds bad files, and saves screenshots.
//
// Usage: node app-test.js [--out DIR] [--docs FILE.png]
// Prints one "ok - ..." or "not ok - ..." line per check; exits 1 on any
// failure. Every wait is bounded and a watchdog ends the run, so it cannot
// hang CI; the app and the browser are stopped in every outcome.
'use strict';
const { spawn, execFile } = require('child_process');
const fs = require('fs');
const http = require('http');
const net = require('net');
const os = require('os');
const path = require('path');
const puppeteer = require('puppeteer-core');

const argv = process.argv.slice(2);
const opt = (name, dflt) => {
  const i = argv.indexOf(name);
  return i >= 0 && i + 1 < argv.length ? argv[i + 1] : dflt;
};
const here = __dirname;
const outDir = path.resolve(opt('--out', path.join(here, '..', '..', 'out')));
const docsShot = opt('--docs', null);
const chromium = process.env.QUENBY_CHROMIUM || '/usr/bin/chromium';
const rscript = process.env.RSCRIPT || 'Rscript';
const fixture = path.join(here, 'fixture.csv');
const LIMIT_MB = 1;
const WATCHDOG_MS = 100000;

let failed = 0;
let passed = 0;
function check(ok, what, detail) {
  if (ok) passed++; else failed++;
  console.log(`${ok ? 'ok' : 'not ok'} - ${what}${!ok && detail ? ` (${detail})` : ''}`);
  return ok;
}

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.unref();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function waitForHttp(url, ms) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    const ok = await new Promise((resolve) => {
      const req = http.get(url, (res) => { res.resume(); resolve(res.statusCode === 200); });
      req.on('error', () => resolve(false));
      req.setTimeout(2000, () => { req.destroy(); resolve(false); });
    });
    if (ok) return true;
    if (app && app.exitCode !== null) return false;
    await sleep(250);
  }
  return false;
}

// The reference: the same analysis as a plain R call, written here by hand.
function rReference(seed, iterations) {
  const code = [
    'suppressMessages(library(Quenby))',
    `d <- read.csv(${JSON.stringify(fixture)})`,
    `set.seed(${seed})`,
    `f <- level_change_bf(score ~ phase, data = d, time = "session", method = "mc",`,
    `                     iterations = ${iterations}, progress = FALSE)`,
    'cat(format(f$bf$bf10[1], digits = 17), "\\n")',
  ].join('\n');
  return new Promise((resolve, reject) => {
    execFile(rscript, ['-e', code], { timeout: 30000 }, (err, stdout, stderr) => {
      if (err) reject(new Error(`${err.message}\n${stderr}`));
      else resolve(Number(stdout.trim()));
    });
  });
}

let app = null;
let appLog = '';
let browser = null;

async function stopAll() {
  if (browser) {
    const b = browser;
    browser = null;
    await Promise.race([b.close().catch(() => {}), sleep(5000)]);
    const proc = b.process();
    if (proc && proc.exitCode === null) proc.kill('SIGKILL');
  }
  if (app && app.exitCode === null) {
    const a = app;
    a.kill('SIGTERM');
    const gone = await Promise.race([
      new Promise((r) => a.once('exit', () => r(true))), sleep(3000).then(() => false)]);
    if (!gone) a.kill('SIGKILL');
  }
}

const watchdog = setTimeout(async () => {
  check(false, `the browser test finished within ${WATCHDOG_MS / 1000} s`);
  await stopAll();
  process.exit(1);
}, WATCHDOG_MS);

async function upload(page, file) {
  const input = await page.$('#upload');
  await input.uploadFile(file);
}

async function textOf(page, selector) {
  return page.$eval(selector, (el) => el.textContent).catch(() => null);
}

// Selects a value in a plain <select> once the server has offered it.
async function choose(page, id, value) {
  await page.waitForFunction((id, v) => {
    const el = document.getElementById(id);
    return el && Array.from(el.options).some((o) => o.value === v);
  }, { timeout: 10000 }, id, value);
  await page.select(`#${id}`, value);
}

async function setNumber(page, id, value) {
  await page.$eval(`#${id}`, (el, v) => {
    el.value = v;
    el.dispatchEvent(new Event('change', { bubbles: true }));
  }, String(value));
}

async function chooseColumns(page) {
  await choose(page, 'outcome', 'score');
  await choose(page, 'phase', 'phase');
  await choose(page, 'time', 'session');
  await choose(page, 'baseline', 'baseline');
}

async function runAndRead(page, previous) {
  await page.click('#run');
  await page.waitForFunction((prev) => {
    const el = document.querySelector('.primary-bf10');
    const busy = document.documentElement.classList.contains('shiny-busy');
    return el && !busy && el.getAttribute('data-value') !== prev;
  }, { timeout: 30000 }, previous);
  return page.$eval('.primary-bf10', (el) => ({
    value: Number(el.getAttribute('data-value')), text: el.textContent }));
}

async function main() {
  fs.mkdirSync(outDir, { recursive: true });
  const port = await freePort();
  const url = `http://127.0.0.1:${port}/`;
  app = spawn(rscript, ['-e',
    `Quenby::quenby_app(port = ${port}, host = "127.0.0.1", launch.browser = FALSE, max_upload_mb = ${LIMIT_MB})`],
  { stdio: ['ignore', 'pipe', 'pipe'] });
  app.stdout.on('data', (d) => { appLog += d; });
  app.stderr.on('data', (d) => { appLog += d; });
  if (!check(await waitForHttp(url, 30000), `the app answers on ${url}`, appLog.slice(-2000))) return;

  browser = await puppeteer.launch({
    executablePath: chromium,
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage', '--no-first-run'],
    timeout: 30000,
  });
  const page = await browser.newPage();
  await page.setViewport({ width: 1280, height: 900 });
  page.setDefaultTimeout(15000);
  await page.goto(url, { waitUntil: 'load', timeout: 20000 });
  await page.waitForFunction(() => window.Shiny && Shiny.shinyapp && Shiny.shinyapp.isConnected(),
    { timeout: 15000 });
  check(true, 'the page loads and the session connects');

  // Default method: whatever the analysis functions offer first.
  const methods = await page.$$eval('#method option', (os) => os.map((o) => o.value));
  check(methods.length > 0, `the method choices are offered (${methods.join(', ')})`);

  await upload(page, fixture);
  await page.waitForSelector('#data_message .quenby-loaded', { timeout: 10000 });
  check(/26 rows, 3 columns/.test(await textOf(page, '#data_message')), 'the CSV file is read');
  const rows = await page.$$eval('#data_table tbody tr', (trs) => trs.length);
  check(rows === 26, `the Data tab shows the table (${rows} rows)`);
  await chooseColumns(page);
  await page.select('#method', 'mc');
  await page.waitForFunction(() => document.getElementById('iterations').value === '10000',
    { timeout: 5000 }).catch(() => {});
  const seed = 31;
  const iterations = 400;
  await setNumber(page, 'iterations', iterations);
  await setNumber(page, 'seed', seed);
  await page.$eval('#scales', (el) => {
    el.value = '0.25, 0.5, 1';
    el.dispatchEvent(new Event('change', { bubbles: true }));
  });
  await sleep(300);

  const shown = await runAndRead(page, null);
  const ref = await rReference(seed, iterations);
  check(Math.abs(shown.value - ref) <= 1e-12 * Math.abs(ref),
    `BF10 on the page (${shown.text}, ${shown.value}) is the R result (${ref})`);
  check(Math.abs(Number(shown.text) - ref) <= 5e-3 * Math.abs(ref),
    'the BF10 shown is the R result to 3 digits', shown.text);

  await page.waitForFunction(() => {
    const img = document.querySelector('#fit_plot img');
    return img && img.complete && img.naturalWidth > 300;
  }, { timeout: 15000 });
  const fig = await page.$eval('#fit_plot img', (img) => ({
    w: img.naturalWidth, h: img.naturalHeight, src: img.getAttribute('src') || '' }));
  check(fig.src.startsWith('data:image/png') && fig.src.length > 5000,
    `the data and fit figure is drawn (${fig.w} x ${fig.h} px)`);
  const table = await textOf(page, '#bf_table');
  check(/\u2605/.test(table) && /evidence for H/.test(table),
    'the Bayes factor table marks the primary result and its evidence');
  const report = await textOf(page, '#report');
  check(/The Bayes factor for a change in level/.test(report), 'the report sentence is shown');
  await page.screenshot({ path: path.join(outDir, 'app-results.png'), fullPage: true });
  if (docsShot) await page.screenshot({ path: path.resolve(docsShot) });

  await page.click('a[data-value="robustness"]');
  await page.waitForFunction(() => {
    const img = document.querySelector('#robustness_plot img');
    return img && img.complete && img.naturalWidth > 300;
  }, { timeout: 15000 });
  check(true, 'the robustness curve is drawn');
  await page.screenshot({ path: path.join(outDir, 'app-robustness.png'), fullPage: true });

  await page.click('a[data-value="code"]');
  await page.waitForFunction(() => /level_change_bf\(/.test(
    (document.getElementById('code') || {}).textContent || ''), { timeout: 10000 });
  const code = await textOf(page, '#code');
  check(code.includes(`set.seed(${seed})`) && code.includes(`iterations = ${iterations}L`) &&
        code.includes('"fixture.csv"'), 'the R code panel holds the seed, the arguments and the file');
  await page.screenshot({ path: path.join(outDir, 'app-code.png'), fullPage: true });

  // Downloads: the links fetch the same numbers and a report with its figures.
  await page.click('a[data-value="downloads"]');
  const fetchLink = (id) => page.waitForFunction((id) => {
    const a = document.getElementById(id);
    return a && a.getAttribute('href') && !a.classList.contains('disabled');
  }, { timeout: 10000 }, id).then(() => page.evaluate(async (id) => {
    const r = await fetch(document.getElementById(id).getAttribute('href'));
    return { status: r.status, text: await r.text() };
  }, id));
  const csv = await fetchLink('dl_bf');
  const header = csv.text.split('\n')[0].split(',').map((h) => h.replace(/"/g, ''));
  const first = csv.text.split('\n')[1].split(',');
  const csvBf = Number(first[header.indexOf('bf10')]);
  check(csv.status === 200 && Math.abs(csvBf - ref) <= 1e-12 * Math.abs(ref),
    `the Bayes factor CSV holds the same BF10 (${csvBf})`);
  const html = await fetchLink('dl_report');
  check(html.status === 200 && /<img src="data:image\/png;base64,/.test(html.text) &&
        html.text.includes('level_change_bf('), 'the HTML report holds the figures and the code');
  await page.click('a[data-value="results"]');

  // A binary file named .csv: a message, and the session stays up.
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'quenby-browser-'));
  try {
    const binary = path.join(tmp, 'picture.csv');
    fs.writeFileSync(binary, Buffer.from([0x89, 0x50, 0x4e, 0x47, 0, 0, 0, 13, 0, 1, 2]));
    await upload(page, binary);
    await page.waitForSelector('#data_message .quenby-error', { timeout: 10000 });
    check(/not a CSV file/.test(await textOf(page, '#data_message')),
      'a binary file gives a readable message');
    await page.click('#run');
    await page.waitForSelector('#run_message .quenby-error', { timeout: 10000 });
    check(/could not be run/.test(await textOf(page, '#run_message')),
      'running on a bad file says why instead of failing');
    await page.screenshot({ path: path.join(outDir, 'app-error.png'), fullPage: true });

    // Larger than the upload limit: refused while uploading.
    const big = path.join(tmp, 'big.csv');
    const row = '1,baseline,1.5\n';
    fs.writeFileSync(big, 'session,phase,score\n' + row.repeat(Math.ceil(1.3 * 1024 * 1024 / row.length)));
    await upload(page, big);
    await page.waitForFunction(() => /Maximum upload size exceeded/i.test(document.body.innerText),
      { timeout: 10000 }).then(() => check(true, 'a file over the size limit is refused'),
      () => check(false, 'a file over the size limit is refused'));

    // The app keeps working: the good file again gives the same number.
    await upload(page, fixture);
    await page.waitForSelector('#data_message .quenby-loaded', { timeout: 10000 });
    await chooseColumns(page);
    const again = await runAndRead(page, null);
    check(again.value === shown.value, 'after the bad files the same analysis gives the same BF10');
    check(await page.evaluate(() => Shiny.shinyapp.isConnected()), 'the session is still connected');
  } finally {
    fs.rmSync(tmp, { recursive: true, force: true });
  }
}

main()
  .catch((e) => check(false, 'the browser test ran to its end', `${e.stack || e}\n${appLog.slice(-2000)}`))
  .finally(async () => {
    await stopAll();
    clearTimeout(watchdog);
    console.log(`browser checks: ${passed} passed, ${failed} failed; screenshots in ${outDir}`);
    process.exit(failed > 0 ? 1 : 0);
  });
