// Drives the Quenby web app in headless Chromium (Debian's, through
// puppeteer-core): starts the app on a free loopback port, feeds it the files
// researchers bring (a trial,phase,score file, dates, a reversal with
// numbered phases, Excel, Latin-1, hostile labels, bad files), compares the
// numbers on the page with the same calls made in R, checks that a changed
// setting marks the old result, that the downloaded script runs nothing
// planted, that Cancel stops a long run while another session stays quick,
// and the phone layout; saves screenshots.
//
// Element ids the test relies on (keep them stable):
//   upload (file input), source (radio group), outcome, phase, baseline,
//   time, time_unit, case (selects), model (radio group), method, iterations,
//   seed, scales, prior_scale (slider), run, cancel (buttons), progress_box,
//   data_message, guesses, preview_plot, headline (with .primary-bf10 and its
//   data-value), badge, stamp, bf_table, fit_plot, range, robustness_plot,
//   stale (banner) inside results_area (class quenby-stale when stale),
//   run_message, code, tabs (tab values data, results, details, code,
//   downloads), dl_code, dl_bf, dl_report.
//
// Usage: node app-test.js [--out DIR] [--docs DIR] [--bench N]
//   --docs DIR  also write the README screenshots (app-desktop.png,
//               app-phone.png) into DIR
//   --bench N   only time Run -> figure N times for the level and the trend
//               model on the example; print one JSON line
// Prints one "ok - ..." or "not ok - ..." line per check; exits 1 on any
// failure. Every wait is bounded and a watchdog ends the run; the app and
// the browser are stopped in every outcome.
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
const docsDir = opt('--docs', null);
const benchN = Number(opt('--bench', 0));
const chromium = process.env.QUENBY_CHROMIUM || '/usr/bin/chromium';
const rscript = process.env.RSCRIPT || 'Rscript';
const fixture = path.join(here, 'fixture.csv');
const xlsxFixture = path.join(here, '..', 'testthat', 'fixtures', 'app-dated.xlsx');
const LIMIT_MB = 1;
const WATCHDOG_MS = 280000;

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

function runR(code, timeout = 60000, cwd = undefined) {
  return new Promise((resolve, reject) => {
    execFile(rscript, ['-e', code], { timeout, cwd }, (err, stdout, stderr) => {
      if (err) reject(new Error(`${err.message}\n${stderr}`));
      else resolve(stdout);
    });
  });
}

let app = null;
let appLog = '';
let browser = null;
let userDir = null;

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
  if (userDir) fs.rmSync(userDir, { recursive: true, force: true });
}

const watchdog = setTimeout(async () => {
  check(false, `the browser test finished within ${WATCHDOG_MS / 1000} s`);
  await stopAll();
  process.exit(1);
}, WATCHDOG_MS);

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

async function valueOf(page, id) {
  return page.$eval(`#${id}`, (el) => el.value).catch(() => null);
}

async function setValue(page, id, value) {
  await page.$eval(`#${id}`, (el, v) => {
    el.value = v;
    el.dispatchEvent(new Event('change', { bubbles: true }));
  }, String(value));
}

async function setRadio(page, name, value) {
  await page.$eval(`input[name="${name}"][value="${value}"]`, (el) => el.click());
}

// Uploads a file and waits for the message that it was read (or not).
async function upload(page, file) {
  const before = await textOf(page, '#data_message');
  const input = await page.$('#upload');
  await input.uploadFile(file);
  await page.waitForFunction((prev) => {
    const el = document.querySelector('#data_message');
    const t = el ? el.textContent : '';
    return (el.querySelector('.quenby-loaded') || el.querySelector('.quenby-error')) &&
      (t !== prev || !/Upload complete/.test(document.body.innerText));
  }, { timeout: 15000 }, before);
  await sleep(400);  // the column guesses follow the data
}

// Presses Run and waits for a new primary BF10 (and the figure); returns
// the value, its text and the milliseconds from the click to the figure.
async function runAndRead(page, timeout = 30000) {
  const prev = await page.$eval('.primary-bf10', (el) => el.getAttribute('data-value') +
    document.querySelector('#fit_plot img').getAttribute('src').length).catch(() => null);
  const t0 = Date.now();
  await page.click('#run');
  await page.waitForFunction((prev) => {
    const el = document.querySelector('.primary-bf10');
    const img = document.querySelector('#fit_plot img');
    const busy = document.documentElement.classList.contains('shiny-busy');
    return el && img && img.complete && img.naturalWidth > 100 && !busy &&
      (el.getAttribute('data-value') + img.getAttribute('src').length) !== prev &&
      !document.getElementById('results_area').classList.contains('quenby-stale');
  }, { timeout, polling: 20 }, prev);
  const ms = Date.now() - t0;
  const r = await page.$eval('.primary-bf10', (el) => ({
    value: Number(el.getAttribute('data-value')), text: el.textContent }));
  return { ...r, ms };
}

async function openPage(ctx, url, viewport = { width: 1280, height: 900 }) {
  const page = await ctx.newPage();
  await page.setViewport(viewport);
  page.setDefaultTimeout(15000);
  await page.goto(url, { waitUntil: 'load', timeout: 20000 });
  await page.waitForFunction(() => window.Shiny && Shiny.shinyapp && Shiny.shinyapp.isConnected(),
    { timeout: 15000 });
  return page;
}

function writeFixtures(dir) {
  const f = {};
  const base = fs.readFileSync(fixture, 'utf8').trim().split('\n').slice(1)
    .map((l) => l.split(',')).map(([s, p, y]) => [Number(s), p.replace(/"/g, ''), y.trim()]);
  // an empty score (a missing session) stays empty
  const add = (y, v) => (y === '' ? '' : (Number(y) + v).toFixed(2));
  f.tps = path.join(dir, 'trial-phase-score.csv');
  // trial: a session counter (1, 2, 3, ... by row), the first column
  fs.writeFileSync(f.tps, 'trial,phase,score\n' + base.map(([, p, y], i) => `${i + 1},${p},${y}`).join('\n') + '\n');
  // dates with uneven gaps
  f.dated = path.join(dir, 'dated.csv');
  let day = Date.UTC(2024, 1, 1);
  const dates = base.map((_, i) => { if (i) day += 86400000 * (i % 3 === 0 ? 3 : 1); return new Date(day).toISOString().slice(0, 10); });
  fs.writeFileSync(f.dated, 'date,phase,score\n' + base.map(([, p, y], i) => `${dates[i]},${p},${y}`).join('\n') + '\n');
  // a reversal with numbered phase labels
  f.abab = path.join(dir, 'abab.csv');
  const labels = ['A1', 'B1', 'A2', 'B2'];
  fs.writeFileSync(f.abab, 'session,phase,score\n' + base.slice(0, 24).map(([, , y], i) =>
    `${i + 1},${labels[Math.floor(i / 6)]},${add(y, (Math.floor(i / 6) % 2) * 1.5)}`).join('\n') + '\n');
  // Latin-1 with semicolons and decimal commas, as German Excel saves it
  f.latin1 = path.join(dir, 'latin1.csv');
  const latin = 'Sitzung;Phase;Größe\n' + base.map(([s, p, y]) =>
    `${s};${p === 'baseline' ? 'Ausgangslage' : 'Übung'};${y.replace('.', ',')}`).join('\n') + '\n';
  fs.writeFileSync(f.latin1, Buffer.from(latin, 'latin1'));
  // hostile labels: a case label with a newline and R code, quotes,
  // backticks, </script> and a spreadsheet formula
  f.hostile = path.join(dir, 'hostile.csv');
  const who = ['x\nsystem(\'touch PLANTED_NL\')\n#', '=HYPERLINK("http://example.com","x")',
    'b`); system(\'touch PLANTED_TICK\'); (`</script><script>window.planted=1</script>'];
  const q = (s) => `"${s.replace(/"/g, '""')}"`;
  let rows = [];
  who.forEach((w, k) => base.slice(0, 16).forEach(([, , y], i) =>
    rows.push(`${q(w)},${i + 1},${i < 6 + k ? 'A' : 'B'},${add(y, k)}`)));
  fs.writeFileSync(f.hostile, 'who,session,phase,score\n' + rows.join('\n') + '\n');
  return f;
}

// The same analyses as plain R calls, written here by hand.
async function references(f) {
  const code = [
    'suppressMessages(library(Quenby))',
    'bf <- function(fit, test) { b <- fit$bf; format(b$bf10[b$test == test][1], digits = 17) }',
    `tps <- read.csv(${JSON.stringify(f.tps)})`,
    `dated <- read.csv(${JSON.stringify(f.dated)}); dated$date <- as.Date(dated$date)`,
    `abab <- read.csv(${JSON.stringify(f.abab)})`,
    `x <- as.data.frame(readxl::read_excel(${JSON.stringify(xlsxFixture)})); x$date <- as.Date(x$date)`,
    'out <- c(',
    `  fixture = bf(level_change_bf(score ~ phase, data = read.csv(${JSON.stringify(fixture)}), time = "session", progress = FALSE), "effect"),`,
    '  tps = bf(level_change_bf(score ~ phase, data = tps, time = "trial", progress = FALSE), "effect"),',
    '  tps_trend = bf(trend_change_bf(score ~ phase, data = tps, time = "trial", progress = FALSE), "level & slope"),',
    '  dated = bf(level_change_bf(score ~ phase, data = dated, time = "date", time_unit = "day", progress = FALSE), "effect"),',
    '  abab = bf(level_change_bf(score ~ phase, data = abab, time = "session", progress = FALSE), "effect"),',
    '  xlsx = bf(level_change_bf(score ~ phase, data = x, time = "date", time_unit = "day", progress = FALSE), "effect"))',
    'cat(jsonlite::toJSON(as.list(out), auto_unbox = TRUE))',
  ].join('\n');
  const ref = JSON.parse(await runR(code));
  for (const k of Object.keys(ref)) ref[k] = Number(ref[k]);
  return ref;
}

// Fetches what a download link gives, once the server has set its address.
function fetchLink(page, id) {
  return page.waitForFunction((id) => {
    const a = document.getElementById(id);
    return a && a.getAttribute('href') && !a.classList.contains('disabled');
  }, { timeout: 10000 }, id).then(() => page.evaluate(async (id) => {
    const r = await fetch(document.getElementById(id).getAttribute('href'));
    return { status: r.status, text: await r.text() };
  }, id));
}

const close = (a, b) => Math.abs(a - b) <= 1e-12 * Math.abs(b);

async function bench(url) {
  const page = await openPage(browser, url);
  await setRadio(page, 'source', 'example');
  await page.waitForSelector('#data_message .quenby-loaded', { timeout: 10000 });
  await choose(page, 'outcome', 'score');
  const times = { level: [], trend: [] };
  for (const model of ['level', 'trend']) {
    await setRadio(page, 'model', model);
    await sleep(800);
    for (let i = 0; i < benchN; i++) {
      // a different prior scale each time, so that every run is computed
      await page.evaluate((v) => Shiny.setInputValue('prior_scale', v), 0.4 + 0.01 * i + (model === 'trend' ? 0.005 : 0));
      await sleep(50);
      const r = await runAndRead(page);
      times[model].push(r.ms);
      await sleep(900);
    }
  }
  console.log(JSON.stringify(times));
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

  userDir = fs.mkdtempSync(path.join(os.tmpdir(), 'quenby-chromium-'));
  const args = ['--headless', '--disable-gpu', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync', '--disable-dev-shm-usage',
    `--user-data-dir=${userDir}`];
  if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
  browser = await puppeteer.launch({ executablePath: chromium, headless: true, args, timeout: 30000 });
  if (benchN > 0) return bench(url);

  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'quenby-browser-'));
  try {
    const f = writeFixtures(tmp);
    const refP = references(f);
    const page = await openPage(browser, url);
    check(true, 'the page loads and the session connects');
    check(await page.$eval('html', (h) => h.getAttribute('lang')) === 'en', 'the page declares its language');
    const unlabelled = await page.$$eval('input, select, textarea', (els) => els.filter((el) => {
      if (el.type === 'hidden' || el.type === 'file' && el.closest('.input-group') === null) return false;
      const id = el.id;
      const lab = id && document.querySelector(`label[for="${id}"]`);
      const group = el.closest('[role="radiogroup"], fieldset');
      return !(lab && lab.textContent.trim()) && !el.getAttribute('aria-label') &&
        !(el.type === 'radio' && group) && !el.closest('label');
    }).map((el) => el.id || el.name || el.outerHTML.slice(0, 60)));
    check(unlabelled.length === 0, 'every input has a label', unlabelled.join(', '));

    // 1. trial,phase,score: analysed on score, trial taken as the time
    await upload(page, f.tps);
    check(/26 rows, 3 columns/.test(await textOf(page, '#data_message')), 'the CSV file is read');
    check(await valueOf(page, 'outcome') === 'score' && await valueOf(page, 'time') === 'trial',
      `the trial,phase,score file is analysed on score with trial as the time (${await valueOf(page, 'outcome')}, ${await valueOf(page, 'time')})`);
    check(/session counter/.test(await textOf(page, '#guesses')), 'the guess says why trial is not the outcome',
      await page.$eval('#guesses', (el) => el.outerHTML.slice(0, 300)));
    await page.waitForFunction(() => {
      const img = document.querySelector('#preview_plot img');
      return img && img.complete && img.naturalWidth > 200;
    }, { timeout: 10000 });
    const palt = await page.$eval('#preview_plot img', (img) => img.getAttribute('alt'));
    check(/score against trial/.test(palt), `the preview is drawn with alt text from the data (${palt.slice(0, 60)}...)`);
    await page.screenshot({ path: path.join(outDir, 'app-check-data.png'), fullPage: true });
    const ref = await refP;
    const r1 = await runAndRead(page);
    check(close(r1.value, ref.tps), `BF10 on the page (${r1.text}) is the R result (${ref.tps})`);
    check(/Reliable/.test(await textOf(page, '#badge')), 'the reliability badge says the quadrature is exact');
    check(/fingerprint [0-9a-f]{8}/.test(await textOf(page, '#stamp')) &&
      /trial-phase-score\.csv/.test(await textOf(page, '#stamp')), 'the result is stamped with the file and its fingerprint');
    const falt = await page.$eval('#fit_plot img', (img) => img.getAttribute('alt'));
    check(/sessions, mean/.test(falt), 'the fit figure has alt text written from the data');
    const alts = await page.$$eval('.shiny-plot-output img', (imgs) => imgs.map((i) => i.getAttribute('alt') || ''));
    check(alts.length >= 3 && alts.every((a) => a.length > 20 && a !== 'Plot object'),
      `every figure has alt text written from the data (${alts.length} figures)`);
    // WCAG contrast of the text against its card, for the small print
    const contrast = await page.evaluate(() => {
      const lum = (c) => {
        const v = c.match(/[\d.]+/g).slice(0, 3).map(Number).map((x) => x / 255)
          .map((x) => (x <= 0.03928 ? x / 12.92 : ((x + 0.055) / 1.055) ** 2.4));
        return 0.2126 * v[0] + 0.7152 * v[1] + 0.0722 * v[2];
      };
      const bg = (el) => {
        for (; el; el = el.parentElement) {
          const c = getComputedStyle(el).backgroundColor;
          if (c && !/rgba\(0, 0, 0, 0\)|transparent/.test(c)) return c;
        }
        return 'rgb(255, 255, 255)';
      };
      const out = [];
      for (const sel of ['.quenby-help', '.quenby-stamp', '.nav-link', 'label', '.quenby-badge', '.irs-grid-text', '.card-header']) {
        document.querySelectorAll(sel).forEach((el) => {
          if (!el.offsetParent) return;
          const a = lum(getComputedStyle(el).color);
          const b = lum(bg(el));
          out.push({ sel, ratio: (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05) });
        });
      }
      return out;
    });
    const low = contrast.filter((c) => c.ratio < 4.5);
    check(contrast.length > 10 && low.length === 0,
      `text contrast is AA (at least 4.5:1; lowest ${Math.min(...contrast.map((c) => c.ratio)).toFixed(2)} of ${contrast.length} elements)`,
      low.slice(0, 3).map((c) => `${c.sel} ${c.ratio.toFixed(2)}`).join(', '));
    const table = await textOf(page, '#bf_table');
    check(/\u2605/.test(table) && /evidence for H/.test(table), 'the Bayes factor table marks the primary result');

    // 2. a changed setting marks the old result at once; the quadrature
    // re-runs by itself; mc waits for Run
    await setRadio(page, 'model', 'trend');
    const marked = await page.$eval('#results_area', (el) => el.classList.contains('quenby-stale'))
      .then(async (now) => now || await page.waitForFunction(() =>
        document.getElementById('results_area').classList.contains('quenby-stale') &&
        /Settings changed: run again/.test(document.getElementById('stale').textContent),
      { timeout: 3000, polling: 10 }).then(() => true, () => false));
    const rerun = await page.waitForFunction((v) => {
      const el = document.querySelector('.primary-bf10');
      return el && Number(el.getAttribute('data-value')) === v &&
        !document.getElementById('results_area').classList.contains('quenby-stale');
    }, { timeout: 10000 }, ref.tps_trend).then(() => true, () => false);
    check(rerun, 'the quadrature result follows the changed model by itself, to the R result of the joint test');
    await page.select('#method', 'mc');
    const staleMc = await page.waitForFunction(() =>
      document.getElementById('results_area').classList.contains('quenby-stale') &&
      /Settings changed: run again/.test(document.getElementById('stale').textContent),
    { timeout: 3000, polling: 10 }).then(() => true, () => false);
    await sleep(1500);
    const stillStale = await page.$eval('#results_area', (el) => el.classList.contains('quenby-stale'));
    check(marked && staleMc && stillStale, 'a changed setting never leaves the old result unmarked ("Settings changed: run again")');
    check(await valueOf(page, 'iterations') === '10000', `mc starts from its 10000 draws (${await valueOf(page, 'iterations')})`);
    await page.screenshot({ path: path.join(outDir, 'app-stale.png'), fullPage: true });
    await page.select('#method', 'quadrature');
    await setRadio(page, 'model', 'level');
    await sleep(300);

    // 3. hostile labels: the downloaded script runs nothing planted
    await upload(page, f.hostile);
    check(await valueOf(page, 'case') === 'who' && await valueOf(page, 'outcome') === 'score',
      'the hostile file: the case column is found by its layout');
    await runAndRead(page);
    check(await page.evaluate(() => window.planted === undefined), 'no label runs as script on the page');
    await page.screenshot({ path: path.join(outDir, 'app-cases.png'), fullPage: true });
    await page.click('a[data-value="code"]');
    const script = (await fetchLink(page, 'dl_code')).text;
    const sdir = fs.mkdtempSync(path.join(tmp, 'script-'));
    fs.copyFileSync(f.hostile, path.join(sdir, 'hostile.csv'));
    fs.writeFileSync(path.join(sdir, 'analysis.R'), script);
    const sourced = await runR('pdf(NULL); invisible(capture.output(source("analysis.R"))); cat(nrow(fit$bf))', 60000, sdir)
      .then((o) => o, (e) => `error: ${e.message}`);
    const planted = fs.readdirSync(sdir).filter((n) => /PLANTED/.test(n));
    check(/^\d+$/.test(sourced.trim()) && planted.length === 0,
      `the hostile-label script runs nothing when sourced (${sourced.trim().slice(-300)}; planted: ${planted.join(', ') || 'none'})`);
    await page.click('a[data-value="downloads"]');
    const bfCsv = (await fetchLink(page, 'dl_bf')).text;
    check(bfCsv.includes('"\'=HYPERLINK(') && !/(^|,)"?=HYPERLINK/.test(bfCsv),
      'a label that is a spreadsheet formula is written to the CSV as text', bfCsv.slice(0, 400));
    await page.click('a[data-value="results"]');

    // 4. dates and a reversal with numbered labels give the package's numbers
    await upload(page, f.dated);
    check(await valueOf(page, 'time') === 'date', 'the date column is taken as the time');
    await page.waitForSelector('#time_unit', { timeout: 5000 });
    await choose(page, 'time_unit', 'day');
    const r4 = await runAndRead(page);
    check(close(r4.value, ref.dated), `the dated file gives the package's BF10 (${r4.value} vs ${ref.dated})`);
    await upload(page, f.abab);
    await choose(page, 'baseline', 'A1');
    const r5 = await runAndRead(page);
    check(close(r5.value, ref.abab), `the ABAB file with labels A1/B1/A2/B2 gives the package's BF10 (${r5.value} vs ${ref.abab})`);

    // 5. Excel and Latin-1 files load
    await upload(page, xlsxFixture);
    const xmsg = await textOf(page, '#data_message');
    check(/24 rows, 3 columns read, first sheet of the Excel file/.test(xmsg), `an .xlsx file loads (${xmsg})`);
    await choose(page, 'time_unit', 'day');
    const r6 = await runAndRead(page);
    check(close(r6.value, ref.xlsx), `the Excel file gives the package's BF10 (${r6.value} vs ${ref.xlsx})`);
    await upload(page, f.latin1);
    const lmsg = await textOf(page, '#data_message');
    check(/26 rows, 3 columns read.*semicolons, decimal commas, Latin-1/.test(lmsg) &&
      await valueOf(page, 'outcome') === 'Größe', `a Latin-1 file loads (${lmsg})`);
    const r7 = await runAndRead(page);
    check(close(r7.value, ref.fixture), `the Latin-1 file gives the BF10 of its data read in R (${r7.value} vs ${ref.fixture})`);

    // 6. a bad file: a message in plain words, and the session stays up
    const binary = path.join(tmp, 'picture.csv');
    fs.writeFileSync(binary, Buffer.from([0x89, 0x50, 0x4e, 0x47, 0, 0, 0, 13, 0, 1, 2]));
    await upload(page, binary);
    check(/not a table of text.*Save the table as CSV/.test(await textOf(page, '#data_message')),
      'a binary file gives a message that says what to do');
    const big = path.join(tmp, 'big.csv');
    const row = '1,baseline,1.5\n';
    fs.writeFileSync(big, 'session,phase,score\n' + row.repeat(Math.ceil(1.3 * 1024 * 1024 / row.length)));
    const input = await page.$('#upload');
    await input.uploadFile(big);
    await page.waitForFunction(() => /Maximum upload size exceeded/i.test(document.body.innerText),
      { timeout: 10000 }).then(() => check(true, 'a file over the size limit is refused'),
      () => check(false, 'a file over the size limit is refused'));

    // 7. Cancel stops a long mc run; another session stays quick meanwhile
    await upload(page, f.tps);
    await page.select('#method', 'mc');
    await sleep(300);
    await setValue(page, 'iterations', 10000000);
    await sleep(300);
    await page.click('#run');
    await page.waitForFunction(() => document.getElementById('run').disabled &&
      !document.getElementById('cancel').disabled && !document.getElementById('progress_box').hidden,
    { timeout: 10000 }).then(() => check(true, 'while mc runs, Run is disabled, Cancel enabled, the progress shown'),
      () => check(false, 'while mc runs, Run is disabled, Cancel enabled, the progress shown'));
    const ctx2 = await browser.createBrowserContext();
    const other = await openPage(ctx2, url);
    await setRadio(other, 'source', 'example');
    await other.waitForSelector('#data_message .quenby-loaded', { timeout: 10000 });
    await choose(other, 'outcome', 'score');
    await sleep(200);
    const stillRunning = await page.$eval('#run', (b) => b.disabled);
    const o = await runAndRead(other, 10000);
    check(stillRunning && o.ms < 1000, `another session's Run answers in ${o.ms} ms while the long mc runs`);
    await other.close();
    await ctx2.close();
    await page.waitForFunction(() => /Running: Bayes factors, \d+% \(\d+ s\)/.test(
      document.getElementById('progress_text').textContent), { timeout: 5000 })
      .then(() => check(true, 'the progress shows the sampler\'s percentage'),
        async () => check(false, 'the progress shows the sampler\'s percentage', await textOf(page, '#progress_text')));
    await page.screenshot({ path: path.join(outDir, 'app-running.png') });
    await page.click('#cancel');
    await page.waitForFunction(() => /cancelled/.test(document.getElementById('run_message').textContent) &&
      !document.getElementById('run').disabled, { timeout: 5000 })
      .then(() => check(true, 'Cancel stops the long mc run and Run is enabled again'),
        () => check(false, 'Cancel stops the long mc run and Run is enabled again'));
    await setValue(page, 'iterations', 2000);
    await page.select('#method', 'quadrature');
    await sleep(300);
    await runAndRead(page);
    await page.waitForFunction(() => /(rose|fell) by .*95% interval/.test(document.getElementById('effect').textContent),
      { timeout: 15000 }).then(() => check(true, 'the change in the outcome\'s units arrives after the figure'),
      async () => check(false, 'the change in the outcome\'s units arrives after the figure', await textOf(page, '#effect')));
    await page.screenshot({ path: path.join(outDir, 'app-results.png'), fullPage: true });
    await page.click('a[data-value="details"]');
    await page.waitForFunction(() => {
      const img = document.querySelector('#prior_plot img');
      return img && img.complete && img.naturalWidth > 200 &&
        /Effects in the units of the outcome/.test(document.getElementById('posterior').textContent);
    }, { timeout: 15000 }).then(async () => check(
      /quantity/.test(await textOf(page, '#posterior table')) &&
      /integrated exactly/.test(await textOf(page, '#prior_help')),
      'the Details tab shows the posterior as tables and the prior plot with its method\'s note'),
    () => check(false, 'the Details tab shows the posterior as tables and the prior plot'));
    await page.screenshot({ path: path.join(outDir, 'app-details.png'), fullPage: true });
    await page.click('a[data-value="results"]');
    await sleep(300);
    if (docsDir) {
      await page.screenshot({ path: path.join(docsDir, 'app-desktop.png') });
    }

    // 8. the phone: Run on screen, the table scrolls inside its card
    // (isMobile would reload the page and start a new session)
    await page.setViewport({ width: 390, height: 844 });
    await sleep(800);
    await page.$eval('#bf_table', (el) => el.scrollIntoView());
    await sleep(300);
    const phone = await page.evaluate(() => {
      const run = document.getElementById('run').getBoundingClientRect();
      const box = document.querySelector('#bf_table .quenby-scroll');
      const tab = box.querySelector('table');
      return { runTop: run.top, runBottom: run.bottom, h: window.innerHeight,
        page: document.documentElement.scrollWidth, w: window.innerWidth,
        box: box.clientWidth, table: tab.scrollWidth, overflow: getComputedStyle(box).overflowX,
        wide: Array.from(document.querySelectorAll('body *')).filter((el) =>
          el.getBoundingClientRect().right > window.innerWidth + 1 && !el.closest('.quenby-scroll'))
          .slice(0, 4).map((el) => `${el.tagName}#${el.id}.${el.className}`).join(' ') };
    });
    check(phone.runTop >= 0 && phone.runBottom <= phone.h, `on a phone (390 x 844) Run is on screen at the table (top ${phone.runTop})`);
    check(phone.page <= phone.w + 1 && phone.overflow === 'auto' && phone.box <= phone.w,
      `the table scrolls inside its card (page ${phone.page} px wide, table ${phone.table} px in ${phone.box} px)`,
      phone.wide);
    await page.screenshot({ path: path.join(outDir, 'app-phone.png') });
    if (docsDir) {
      await page.evaluate(() => window.scrollTo(0, document.getElementById('answer_card').getBoundingClientRect().top + window.scrollY - 8));
      await sleep(300);
      await page.screenshot({ path: path.join(docsDir, 'app-phone.png') });
    }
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
    if (!benchN) console.log(`browser checks: ${passed} passed, ${failed} failed; screenshots in ${outDir}`);
    process.exit(failed > 0 ? 1 : 0);
  });
