// server-page.test.mjs: the sorvan-server page in headless Chromium, as a user drives it: under a
// request path, an upload submitted with fetch, progress while waiting, the text and segments
// shown in the page, subtitle downloads with names taken from the upload, and an error shown.
//   node server-page.test.mjs SERVER_BINARY MODEL_WRITER_BINARY TEST_DATA_DIR
import {test, after, before} from 'node:test';
import assert from 'node:assert/strict';
import {spawn, execFileSync} from 'node:child_process';
import {mkdtempSync, rmSync, readFileSync, copyFileSync} from 'node:fs';
import {tmpdir} from 'node:os';
import path from 'node:path';
import {chromium} from 'playwright-core';

const [serverBin, writerBin, dataDir] = process.argv.slice(2);
const work = mkdtempSync(path.join(tmpdir(), 'sorvan-page-'));
let server, context, base;

// Starts the server on a free port and resolves with its address once it listens.
function startServer(model) {
    server = spawn(serverBin, ['-m', model, '-t', '1', '-ng', '--port', '0', '--request-path', '/api',
                               '--public', path.join(work, 'no-public')],
                   {stdio: ['ignore', 'pipe', 'ignore']});
    return new Promise((resolve, reject) => {
        let out = '';
        const timer = setTimeout(() => reject(new Error('server did not start: ' + out)), 30000);
        server.stdout.on('data', (chunk) => {
            out += chunk;
            const m = out.match(/listening at (http:\/\/127\.0\.0\.1:\d+)/);
            if (m) {
                clearTimeout(timer);
                resolve(m[1]);
            }
        });
        server.on('exit', (code) => reject(new Error('server ended with ' + code + ': ' + out)));
    });
}

before(async () => {
    const model = path.join(work, 'model.bin');
    execFileSync(writerBin, ['-o', model, '--type', 'f32', '--audio-ctx', '64', '--text-ctx', '32']);
    base = await startServer(model);
    context = await chromium.launchPersistentContext(path.join(work, 'profile'), {
        executablePath: '/usr/bin/chromium',
        headless: true,
        acceptDownloads: true,
        args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
               '--disable-component-update', '--disable-sync'],
    });
});

after(async () => {
    if (context) await context.close();
    if (server && server.exitCode === null) {
        const ended = new Promise((resolve) => server.on('exit', resolve));
        server.kill('SIGTERM');
        await ended;
    }
    rmSync(work, {recursive: true, force: true});
});

test('an upload is transcribed in the page with progress, segments and subtitle downloads', async () => {
    const page = await context.newPage();
    // Holds the answer back a little so the progress display can be seen.
    await page.route('**/api/inference', async (route) => {
        await new Promise((resolve) => setTimeout(resolve, 500));
        await route.continue();
    });
    await page.goto(base + '/api/');
    const upload = path.join(work, 'my talk.wav');
    copyFileSync(path.join(dataDir, 'audio', 'tone-440-mono-16k.wav'), upload);
    await page.setInputFiles('#file', upload);
    await page.selectOption('#response_format', 'verbose_json');
    await page.click('button[type=submit]');
    await page.waitForSelector('#progress', {state: 'visible', timeout: 5000});
    assert.equal(await page.textContent('#file-name'), 'my talk.wav');
    await page.waitForSelector('#result', {state: 'visible', timeout: 60000});
    assert.equal(await page.isVisible('#progress'), false);
    assert.equal(page.url(), base + '/api/', 'the page stays where it is');

    const text = await page.textContent('#result-text');
    assert.ok(text.trim().length > 0, 'the transcript is shown');
    const rows = await page.$$eval('#segments tbody tr', (trs) => trs.map((tr) => [...tr.cells].map((c) => c.textContent)));
    assert.ok(rows.length > 0, 'the segments are listed');
    for (const [start, end] of rows) {
        assert.match(start, /^\d\d:\d\d:\d\d\.\d\d\d$/);
        assert.match(end, /^\d\d:\d\d:\d\d\.\d\d\d$/);
    }
    assert.equal(rows.map((r) => r[2]).join('').trim(), text.trim().replace(/\n/g, ''));

    const names = await page.$$eval('#downloads a', (as) => as.map((a) => a.download));
    assert.deepEqual(names, ['my talk.srt', 'my talk.vtt', 'my talk.txt']);
    for (const [name, first] of [['my talk.srt', '1\n00:00:'], ['my talk.vtt', 'WEBVTT\n\n00:00:']]) {
        const [download] = await Promise.all([page.waitForEvent('download'), page.click(`a[download="${name}"]`)]);
        assert.equal(download.suggestedFilename(), name);
        const body = readFileSync(await download.path(), 'utf8');
        assert.ok(body.startsWith(first), body);
        assert.equal(body.split(' --> ').length - 1, rows.length, 'one cue per segment');
    }
    await page.close();
});

test('a failed transcription is reported in the page', async () => {
    const page = await context.newPage();
    await page.goto(base + '/api/');
    const hostile = path.join(work, '<img src=x onerror=alert(1)>.wav');
    copyFileSync(path.join(dataDir, 'audio', 'not-audio.wav'), hostile);
    let dialogs = 0;
    page.on('dialog', async (d) => {
        dialogs++;
        await d.dismiss();
    });
    await page.setInputFiles('#file', hostile);
    await page.selectOption('#response_format', 'srt');
    await page.click('button[type=submit]');
    await page.waitForSelector('#error', {state: 'visible', timeout: 60000});
    assert.equal(await page.textContent('#error'), '400: failed to read audio data');
    assert.equal(await page.isVisible('#result'), false);
    assert.equal(await page.textContent('#file-name'), '<img src=x onerror=alert(1)>.wav');
    assert.equal(dialogs, 0, 'the file name is shown as text');
    await page.close();
});
