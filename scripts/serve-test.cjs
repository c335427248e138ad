// The page of vorn serve in a real browser: run by scripts/serve-test.sh, which starts the
// server and passes everything through the environment.
"use strict";
const path = require("path");
const fs = require("fs");
const http = require("http");
const { execFileSync } = require("child_process");
const { chromium } = require(path.join(process.env.NODE_DIR, "node_modules", "playwright-core"));

const url = process.env.SERVE_URL;
const vorn = process.env.VORN;
const plugins = process.env.PLUGINS;
const input = process.env.INPUT;
const work = process.env.WORK;
const artefacts = process.env.ARTEFACTS;
let passed = 0, failed = 0;

async function check(name, fn) {
  try {
    await fn();
    passed++;
    console.log("ok   - " + name);
  } catch (e) {
    failed++;
    console.log("FAIL - " + name + ": " + (e && e.message ? e.message : e));
  }
}
function expect(cond, why) { if (!cond) throw new Error(why); }

// vorn render of the page's state: --set for constants, --key for keyed controls.
const pictureFile = (id) => ({ in1: input, in2: process.env.BIG }[id] || path.join(process.env.UPLOADS, id + ".png"));
function vornRender(state, out) {
  const args = ["render", state.plugin, "-i", pictureFile(state.pictures.main), "-o", out, "-q", "--plugins", plugins,
                "--time", String(state.time)];
  if (state.pictures.input2) args.push("--input2", pictureFile(state.pictures.input2));
  if (state.pictures.input3) args.push("--input3", pictureFile(state.pictures.input3));
  if (state.fast) args.push("--fast");
  if (state.range) args.push("--range", state.range.join(":"));
  for (const [label, c] of Object.entries(state.controls)) {
    if (c.keys && c.keys.length) for (const [t, v] of c.keys) args.push("--key", label + "@" + t + "=" + v.join(","));
    else args.push("--set", label + "=" + c.value.join(","));
  }
  execFileSync(vorn, args, { stdio: ["ignore", "ignore", "inherit"] });
  return fs.readFileSync(out);
}

const pagePng = async (page) => Buffer.from(await page.evaluate(() => window.vorn.lastPngBase64()), "base64");
async function settled(page, rendersBefore) {
  await page.waitForFunction((n) => window.vorn.fullDone && window.vorn.busy === 0 && window.vorn.renders > n,
                             rendersBefore, { timeout: 30000 });
}
const renders = (page) => page.evaluate(() => window.vorn.renders);
// Does something on the page and waits until a full render begun after it is shown.
async function act(page, fn) {
  const n = await renders(page);
  await fn();
  try {
    await settled(page, n);
  } catch (e) {
    const why = await page.evaluate(() => window.vorn.lastError);
    throw new Error("no new picture after " + fn.toString().replace(/\s+/g, " ").slice(0, 120) + (why ? " (page: " + why + ")" : ""));
  }
}
async function dragSlider(page, label, fraction) {
  const box = await page.locator(`.ctl[data-label="${label}"] input[type=range]`).boundingBox();
  const y = box.y + box.height / 2;
  await page.mouse.move(box.x + box.width * 0.5, y);
  await page.mouse.down();
  for (let i = 1; i <= 8; ++i) await page.mouse.move(box.x + box.width * (0.5 + (fraction - 0.5) * i / 8), y);
  await page.mouse.up();
}
// Pixels of a picture (an address or a PNG's bytes) at [x, y] points, decoded by the browser.
async function pixelsAt(page, picture, points) {
  const src = Buffer.isBuffer(picture) ? "data:image/png;base64," + picture.toString("base64") : picture;
  return page.evaluate(async ([src, points]) => {
    const img = new Image();
    img.src = src;
    await img.decode();
    const c = document.createElement("canvas");
    c.width = img.naturalWidth; c.height = img.naturalHeight;
    const g = c.getContext("2d");
    g.drawImage(img, 0, 0);
    return points.map(([x, y]) => Array.from(g.getImageData(x, y, 1, 1).data.slice(0, 3)));
  }, [src, points]);
}
const near = (a, b, tolerance) => a.every((v, i) => Math.abs(v - b[i]) <= tolerance);
// Typed and entered, as a user does: one change event.
const typeInto = async (page, sel, text) => { await page.fill(sel, text); await page.press(sel, "Enter"); };
// Holds the page's render requests until let go; `requests` has each one's body as sent.
async function holdRenders(page) {
  const h = { requests: [], waiting: [], holding: true };
  h.handler = async (route) => {
    h.requests.push(JSON.parse(route.request().postData()));
    if (h.holding) await new Promise((go) => h.waiting.push(go));
    await route.continue().catch(() => {});
  };
  h.letGo = () => { const w = h.waiting.splice(0); w.forEach((go) => go()); };
  h.stop = async () => { h.holding = false; h.letGo(); await page.unroute("**/api/sessions/*/render", h.handler); };
  await page.route("**/api/sessions/*/render", h.handler);
  return h;
}
async function eventually(cond, what) {
  for (const end = Date.now() + 30000; !cond(); await new Promise((r) => setTimeout(r, 20)))
    if (Date.now() > end) throw new Error("waited in vain for " + what);
}
async function until(page, fn, arg) {
  try {
    await page.waitForFunction(fn, arg, { timeout: 30000 });
  } catch (e) {
    throw new Error("waited in vain for " + fn.toString().replace(/\s+/g, " ").slice(0, 140) + " (" + e.message.split("\n")[0] + ")");
  }
}

// A screenshot kept among the test's artefacts.
async function shot(page, name) {
  if (!artefacts) return;
  fs.mkdirSync(artefacts, { recursive: true });
  await page.screenshot({ path: path.join(artefacts, name + ".png") });
}
function rawGet(p) {
  return new Promise((resolve, reject) => {
    const u = new URL(url);
    http.get({ host: u.hostname, port: u.port, path: p }, (res) => {
      let body = "";
      res.on("data", (d) => (body += d));
      res.on("end", () => resolve({ status: res.statusCode, body }));
    }).on("error", reject);
  });
}

(async () => {
  const browser = await chromium.launch({ executablePath: "/usr/bin/chromium", headless: true,
                                          args: process.getuid && process.getuid() === 0 ? ["--no-sandbox"] : [] });
  const context = await browser.newContext({ acceptDownloads: true, viewport: { width: 1280, height: 760 } });
  const page = await context.newPage();
  const pageErrors = [];
  page.on("pageerror", (e) => pageErrors.push(e.message));
  try {
    await page.goto(url);
    await page.waitForFunction(() => window.vorn.ready && window.vorn.fullDone, null, { timeout: 30000 });

    await check("the page lists the plug-ins", async () => {
      const listed = await page.$$eval("#plugin option", (os) => os.map((o) => o.value));
      const known = JSON.parse(execFileSync(vorn, ["list", "--json", "--plugins", plugins])).map((p) => p.deliverable);
      expect(JSON.stringify(listed) === JSON.stringify(known), "listed " + listed.join(",") + " but vorn list has " + known.join(","));
      const icon = await page.$eval("#icon", (i) => i.naturalWidth);
      expect(icon > 0, "the plug-in's icon did not load");
    });

    await act(page, () => page.selectOption("#plugin", "threshold"));
    await act(page, () => page.selectOption("#main", "in1"));

    let before;
    await check("moving a slider changes the picture", async () => {
      before = await pagePng(page);
      await act(page, () => dragSlider(page, "Amount", 0.85));
      const after = await pagePng(page);
      const amount = (await page.evaluate(() => window.vorn.state())).controls.Amount.value[0];
      expect(amount > 0.6, "the slider did not move (Amount " + amount + ")");
      expect(!after.equals(before), "the picture stayed the same");
    });

    await check("a slider and its number box show the same value", async () => {
      const ctl = '.ctl[data-label="Amount"]';
      await act(page, async () => { await page.fill(ctl + " input[type=number]", "0.2"); await page.dispatchEvent(ctl + " input[type=number]", "change"); });
      const slider = Number(await page.inputValue(ctl + " input[type=range]"));
      expect(Math.abs(slider - 0.2) < 1e-9, "typed 0.2, the slider shows " + slider);
      await act(page, () => dragSlider(page, "Amount", 0.8));
      const [r, n] = [Number(await page.inputValue(ctl + " input[type=range]")), Number(await page.inputValue(ctl + " input[type=number]"))];
      expect(r > 0.6 && r === n, "dragged the slider to " + r + ", the box shows " + n);
    });

    await check("a value outside the range is refused beside its control and the last good one kept", async () => {
      const ctl = '.ctl[data-label="Amount"]', box = ctl + " input[type=number]";
      const good = (await page.evaluate(() => window.vorn.state())).controls.Amount.value[0];
      const n = await renders(page);
      await page.fill(box, "7");
      await page.dispatchEvent(box, "change");
      const message = await page.textContent(ctl + " .error");
      expect(/7 is outside its range \(0 to 1\)/.test(message), "the message beside Amount is \"" + message + "\"");
      expect(Number(await page.inputValue(box)) === good, "the box shows " + (await page.inputValue(box)) + ", not the kept " + good);
      expect((await page.evaluate(() => window.vorn.state())).controls.Amount.value[0] === good, "the value did not stay " + good);
      await shot(page, "out-of-range");
      await page.waitForTimeout(200);
      expect(await renders(page) === n, "a picture was rendered for the refused value");
      await act(page, async () => { await page.fill(box, "0.4"); await page.dispatchEvent(box, "change"); });
      expect((await page.textContent(ctl + " .error")) === "", "the message stayed after a good value");
    });

    await check("the page's picture equals vorn render of the same values byte for byte", async () => {
      const state = await page.evaluate(() => window.vorn.state());
      const png = await pagePng(page);
      expect(png.equals(vornRender(state, path.join(work, "vorn.png"))), "the bytes differ");
      // Keyframes over the time slider: a key at 0, another at 10, rendered at 4.
      const type = async (sel, text) => act(page, async () => { await page.fill(sel, text); await page.dispatchEvent(sel, "change"); });
      await act(page, () => page.click('.ctl[data-label="Amount"] button.key'));
      await type("#timenum", "10");
      await type('.ctl[data-label="Amount"] input[type=number]', "0.2");
      await type("#timenum", "4");
      const keyed = await page.evaluate(() => window.vorn.state());
      expect(keyed.controls.Amount.keys.length === 2, "two keys expected, the page has " + JSON.stringify(keyed.controls.Amount));
      expect((await pagePng(page)).equals(vornRender(keyed, path.join(work, "keyed.png"))), "the keyed picture differs");
    });

    await check("every kind of control reaches the picture as vorn render sees it", async () => {
      await act(page, () => page.selectOption("#plugin", "page_turn"));
      await act(page, () => page.selectOption("#input2", "sample2"));
      await act(page, () => page.selectOption('.ctl[data-label="Back Side Image"] select', "2"));
      await act(page, () => page.fill('.ctl[data-label="Paper Color"] input[type=color]', "#3366cc"));
      await act(page, () => page.check("#fast"));
      // The fold's point dragged on the picture, its direction turned on the dial.
      const img = await page.locator("#out").boundingBox();
      await act(page, async () => {
        await page.mouse.move(img.x + img.width * 0.5, img.y + img.height * 0.5);
        await page.mouse.down();
        await page.mouse.move(img.x + img.width * 0.6, img.y + img.height * 0.4, { steps: 6 });
        await page.mouse.move(img.x + img.width * 0.7, img.y + img.height * 0.3, { steps: 6 });
        await page.mouse.up();
      });
      const dial = await page.locator('.ctl[data-label="Fold Direction"] canvas').boundingBox();
      await act(page, async () => {
        await page.mouse.move(dial.x + dial.width / 2, dial.y + 2);
        await page.mouse.down();
        await page.mouse.move(dial.x + dial.width - 2, dial.y + dial.height / 2, { steps: 5 });
        await page.mouse.move(dial.x + dial.width / 2, dial.y + dial.height - 2, { steps: 5 });
        await page.mouse.up();
      });
      const state = await page.evaluate(() => window.vorn.state());
      const c = state.controls;
      const near = (a, b) => Math.abs(a - b) < 0.02;
      expect(near(c["Fold Edge Position"].value[0], 0.7) && near(c["Fold Edge Position"].value[1], 0.3),
             "the point is at " + c["Fold Edge Position"].value);
      expect(Math.abs(c["Fold Direction"].value[0] - 225) < 20, "the dial turned to " + c["Fold Direction"].value);
      expect(c["Paper Color"].value.map((x) => Math.round(x * 255)).join() === "51,102,204", "the colour is " + c["Paper Color"].value);
      expect(c["Back Side Image"].value[0] === 2 && state.fast && state.pictures.input2 === "sample2", "the combo, Fast or the second input did not take");
      expect((await pagePng(page)).equals(vornRender(state, path.join(work, "kinds.png"))), "the bytes differ");
      const [download] = await Promise.all([page.waitForEvent("download"), page.click("#savepng")]);
      const still = path.join(work, "still.png");
      await download.saveAs(still);
      expect(fs.readFileSync(still).equals(await pagePng(page)), "Save PNG gave other bytes");
      await act(page, () => page.uncheck("#fast"));
      await act(page, () => page.selectOption("#plugin", "threshold"));
    });

    await check("a saved flow renders the same through vorn render --flow and loads back", async () => {
      const saved = await page.evaluate(() => window.vorn.state());
      const png = await pagePng(page);
      const [download] = await Promise.all([page.waitForEvent("download"), page.click("#saveflow")]);
      const flow = path.join(work, "page.flow");
      await download.saveAs(flow);
      const out = path.join(work, "flow.png");
      execFileSync(vorn, ["render", "--flow", flow, "-o", out, "-q", "--plugins", plugins], { stdio: ["ignore", "ignore", "inherit"] });
      expect(fs.readFileSync(out).equals(png), "vorn render --flow gave other bytes");
      // Elsewhere, then back from the file.
      await act(page, () => page.selectOption("#plugin", "color_offset"));
      await act(page, () => page.setInputFiles("#loadflow", flow));
      const back = await page.evaluate(() => window.vorn.state());
      expect(JSON.stringify(back) === JSON.stringify(saved), "the state differs: " + JSON.stringify(back) + " vs " + JSON.stringify(saved));
      expect((await pagePng(page)).equals(png), "the picture after loading differs");
    });

    await check("a path outside the given pictures is refused", async () => {
      const answers = await page.evaluate(async () => {
        const json = { "Content-Type": "application/json" };
        const made = await (await fetch("/api/sessions", { method: "POST", headers: json, body: "{}" })).json();
        const out = [];
        for (const main of ["/etc/passwd", "../../../../etc/passwd"]) {
          const r = await fetch("/api/sessions/" + made.session + "/render", { method: "POST",
            headers: Object.assign({ "X-Vorn-Token": made.token }, json), body: JSON.stringify({ pictures: { main } }) });
          out.push([r.status, (await r.json()).error || ""]);
        }
        const r = await fetch("/api/pictures/" + encodeURIComponent("/etc/passwd"));
        out.push([r.status, (await r.json()).error || ""]);
        return out;
      });
      for (const [status, error] of answers) expect(status >= 400 && status < 500 && error, "answered " + status + " " + error);
      for (const p of ["/api/pictures/../../../../etc/passwd", "/../../../../etc/passwd", "/api/pictures/%2e%2e%2f%2e%2e%2fetc%2fpasswd"]) {
        const r = await rawGet(p);
        expect(r.status === 404 && !r.body.includes("root:"), p + " answered " + r.status);
      }
    });

    await check("an uploaded picture renders as vorn render renders its file", async () => {
      const file = path.join(work, "upload.png");
      execFileSync(vorn, ["render", "threshold", "-i", input, "-o", file, "-q", "--plugins", plugins, "--set", "Amount=0.3"],
                   { stdio: ["ignore", "ignore", "inherit"] });
      await act(page, () => page.setInputFiles("#upload", file));
      const state = await page.evaluate(() => window.vorn.state());
      expect(/^up[0-9]+$/.test(state.pictures.main), "the upload is not the picture shown: " + state.pictures.main);
      expect(fs.readFileSync(pictureFile(state.pictures.main)).equals(fs.readFileSync(file)), "the kept file differs from the upload");
      expect((await pagePng(page)).equals(vornRender(state, path.join(work, "uploaded.png"))), "the bytes differ");
      await act(page, () => page.selectOption("#main", "in1"));
    });

    await check("requests another site's page could send are refused", async () => {
      const answers = await page.evaluate(async (sid) => {
        const out = [];
        // What a page of another site may send without asking: text/plain, as no-cors fetches and forms do.
        let r = await fetch("/api/sessions", { method: "POST", headers: { "Content-Type": "text/plain" }, body: "{}" });
        out.push(["text/plain", r.status, 415]);
        r = await fetch("/api/sessions/" + sid, {});
        out.push(["no token", r.status, 403]);
        r = await fetch("/api/sessions/" + sid + "/render", { method: "POST", headers: { "Content-Type": "application/json",
                                                                                       "X-Vorn-Token": "0".repeat(32) }, body: "{}" });
        out.push(["a wrong token", r.status, 403]);
        return out;
      }, await page.evaluate(() => window.vorn.session()));
      for (const [what, status, want] of answers) expect(status === want, what + " answered " + status + ", not " + want);
      // The page goes on working with its own token.
      await act(page, () => page.selectOption("#main", "sample"));
      await act(page, () => page.selectOption("#main", "in1"));
    });

    await check("two tabs render at once on their own operators", async () => {
      const other = await context.newPage();
      other.on("pageerror", (e) => pageErrors.push(e.message));
      await other.goto(url);
      await other.waitForFunction(() => window.vorn.ready && window.vorn.fullDone, null, { timeout: 30000 });
      await act(other, () => other.selectOption("#plugin", "threshold"));
      await act(other, () => other.selectOption("#main", "in1"));
      const amount = '.ctl[data-label="Amount"] input[type=number]';
      await other.fill(amount, "0.15");
      await page.fill(amount, "0.65");
      const n1 = await renders(page), n2 = await renders(other);
      await Promise.all([page.dispatchEvent(amount, "change"), other.dispatchEvent(amount, "change")]);
      await Promise.all([settled(page, n1), settled(other, n2)]);
      for (const [p, name] of [[page, "first"], [other, "second"]]) {
        const state = await p.evaluate(() => window.vorn.state());
        expect((await pagePng(p)).equals(vornRender(state, path.join(work, name + ".png"))), "the " + name + " tab's picture differs");
      }
      const a = await page.evaluate(() => window.vorn.state()), b = await other.evaluate(() => window.vorn.state());
      expect(JSON.stringify(a.controls) !== JSON.stringify(b.controls), "the tabs share their values");
      await other.close();
    });

    await check("the page has a favicon", async () => {
      const icon = await page.evaluate(async () => {
        const link = document.querySelector('link[rel="icon"]');
        const r = await fetch(link.href);
        const img = new Image();
        img.src = link.href;
        await img.decode();
        return { type: r.headers.get("Content-Type"), width: img.naturalWidth };
      });
      expect(icon.type === "image/svg+xml" && icon.width > 0, "the icon is " + JSON.stringify(icon));
    });

    await check("the time range is set in the page and kept in a saved flow", async () => {
      await act(page, () => page.selectOption("#plugin", "threshold"));
      await act(page, () => page.selectOption("#main", "in1"));
      await act(page, () => typeInto(page, "#timenum", "12"));
      await act(page, () => typeInto(page, "#rangeto", "300"));
      await act(page, () => typeInto(page, "#rangefrom", "5"));
      expect(await page.getAttribute("#time", "min") === "5" && await page.getAttribute("#time", "max") === "300",
             "the time slider spans " + (await page.getAttribute("#time", "min")) + " to " + (await page.getAttribute("#time", "max")));
      await act(page, () => typeInto(page, "#rangeto", "40"));
      // A range backwards is refused beside the range, which stays.
      await page.fill("#rangefrom", "50");
      await page.dispatchEvent("#rangefrom", "change");
      expect(/start before it ends/.test(await page.textContent("#rangeerror")) && await page.inputValue("#rangefrom") === "5",
             "a range from 50 to 40 was taken: " + (await page.textContent("#rangeerror")));
      const saved = await page.evaluate(() => window.vorn.state());
      expect(JSON.stringify(saved.range) === "[5,40,1]", "the page's range is " + JSON.stringify(saved.range));
      const png = await pagePng(page);
      expect(png.equals(vornRender(saved, path.join(work, "range.png"))), "the bytes differ from vorn render --range 5:40:1");
      const [download] = await Promise.all([page.waitForEvent("download"), page.click("#saveflow")]);
      const flow = path.join(work, "range.flow");
      await download.saveAs(flow);
      const j = JSON.parse(fs.readFileSync(flow, "utf8"));
      expect(JSON.stringify(j.range) === "[5,40,1]" && JSON.stringify(j.times) === "[12]", "the flow has range " + JSON.stringify(j.range) + " and times " + JSON.stringify(j.times));
      await act(page, () => typeInto(page, "#rangefrom", "0"));
      await act(page, () => page.setInputFiles("#loadflow", flow));
      expect(await page.inputValue("#rangefrom") === "5" && await page.inputValue("#rangeto") === "40", "the loaded flow's range is not shown");
      expect(JSON.stringify((await page.evaluate(() => window.vorn.state())).range) === "[5,40,1]", "the loaded flow's range is not the page's");
      await shot(page, "time-range");
    });

    await check("play, pause and loop at the project's frame rate, reduced pictures while playing, one request at a time", async () => {
      await act(page, () => page.selectOption("#main", "in2"));
      await act(page, () => typeInto(page, "#rangefrom", "0"));
      await act(page, () => typeInto(page, "#rangeto", "9"));
      await act(page, () => typeInto(page, "#timenum", "0"));
      // Keys at both ends, so that every frame differs.
      await act(page, () => page.click('.ctl[data-label="Amount"] button.key'));
      await act(page, () => typeInto(page, "#timenum", "9"));
      await act(page, () => typeInto(page, '.ctl[data-label="Amount"] input[type=number]', "0.9"));
      await act(page, () => typeInto(page, "#timenum", "0"));
      const fps = await page.textContent("#fpstext");
      expect(fps === "30 fps", "the page plays at " + fps);
      // The page's clock is the test's: frame n of the range is due at n / 30 s after Play.
      await page.evaluate(() => { window.testNow = 1000; window.vorn.clock = () => window.testNow; });
      const at = (frames) => page.evaluate((ms) => { window.testNow = ms; }, 1000 + frames * 1000 / 30 + 1);
      const frameShown = (t) => until(page, (t) => document.getElementById("timenum").value === String(t), t);
      const held = await holdRenders(page);
      try {
      await page.click("#play");
      await until(page, () => window.vorn.playing());
      await until(page, () => window.vorn.busy === 1);
      for (const f of [1, 2, 3, 4, 5]) { await at(f); await frameShown(f); }
      expect(held.requests.length === 1, held.requests.length + " requests while the first was under way: " + JSON.stringify(held.requests.map((r) => [r.time, r.preview, r.seq])));
      expect(held.requests[0].preview === true && held.requests[0].time === 0, "the first frame was asked for as " + JSON.stringify(held.requests[0]));
      await shot(page, "playing-busy");
      held.letGo();
      await until(page, () => window.vorn.requests >= 2 && window.vorn.renders > 0);
      await eventually(() => held.requests.length >= 2, "a second render request");
      const second = held.requests[1];
      expect(second && second.preview === true && second.time === 5, "the next request was " + JSON.stringify(second) + ", not frame 5 reduced");
      } finally {
        await held.stop();
      }
      await until(page, () => window.vorn.busy === 0);
      const size = await page.evaluate(() => window.vorn.lastSize);
      // Reduced by three, the least that brings 1280 under the preview's 480.
      expect(size === "427x240", "a picture rendered while playing is " + size);
      // Past the end it loops: frame 13 of a range of ten is frame 3.
      await at(13);
      await frameShown(3);
      await shot(page, "playing");
      // Pause renders the frame it stopped at in full.
      const n = await renders(page);
      await page.click("#play");
      await settled(page, n);
      expect(!(await page.evaluate(() => window.vorn.playing())), "Pause did not stop");
      expect(await page.evaluate(() => window.vorn.lastSize) === "1280x720", "the paused frame is not full size");
      const paused = await page.evaluate(() => window.vorn.state());
      expect(paused.time === 3, "paused at " + paused.time);
      expect((await pagePng(page)).equals(vornRender(paused, path.join(work, "paused.png"))), "the paused frame differs from vorn render");
      // Without Loop it stops at the end, in full.
      await page.uncheck("#loop");
      await page.evaluate(() => { window.testNow = 5000; });
      const m = await renders(page);
      await page.click("#play");
      await until(page, () => window.vorn.playing());
      await page.evaluate(() => { window.testNow = 5000 + 25 * 1000 / 30; });
      await until(page, () => !window.vorn.playing());
      await settled(page, m);
      const stopped = await page.evaluate(() => window.vorn.state());
      expect(stopped.time === 9 && (await page.evaluate(() => window.vorn.lastSize)) === "1280x720", "stopped at " + stopped.time);
      await page.check("#loop");
      await page.evaluate(() => { window.vorn.clock = () => performance.now(); });
    });

    await check("fit and 1:1 zoom, with panning at 1:1", async () => {
      const box = async () => page.evaluate(() => {
        const vp = document.getElementById("viewport"), cs = getComputedStyle(vp), st = document.getElementById("stage").getBoundingClientRect();
        return { w: st.width, h: st.height, roomW: vp.clientWidth - parseFloat(cs.paddingLeft) - parseFloat(cs.paddingRight),
                 roomH: vp.clientHeight - parseFloat(cs.paddingTop) - parseFloat(cs.paddingBottom), left: vp.scrollLeft, top: vp.scrollTop };
      });
      let b = await box();
      expect(b.w <= b.roomW + 0.5 && b.h <= b.roomH + 0.5 && (Math.abs(b.w - b.roomW) < 1 || Math.abs(b.h - b.roomH) < 1) &&
             Math.abs(b.w / b.h - 16 / 9) < 0.01, "fit shows " + JSON.stringify(b));
      await shot(page, "zoom-fit");
      await page.click("#zoom11");
      b = await box();
      expect(b.w === 1280 && b.h === 720, "1:1 shows the 1280x720 picture at " + b.w + "x" + b.h);
      const vp = await page.locator("#viewport").boundingBox();
      await page.mouse.move(vp.x + vp.width / 2, vp.y + vp.height / 2);
      await page.mouse.down();
      await page.mouse.move(vp.x + vp.width / 2 - 200, vp.y + vp.height / 2 - 100, { steps: 8 });
      await page.mouse.up();
      const moved = await box();
      expect(moved.left - b.left === 200 && moved.top - b.top === 100, "dragging panned by " + (moved.left - b.left) + "," + (moved.top - b.top));
      await shot(page, "zoom-1to1-panned");
      await page.click("#zoomfit");
      const back = await box();
      expect(Math.abs(back.w - b.roomW) < 1 || Math.abs(back.h - b.roomH) < 1, "fit again shows " + JSON.stringify(back));
    });

    await check("before and after, as a split against the source and as a toggle", async () => {
      await act(page, () => page.selectOption("#main", "in1"));
      await page.click("#zoom11");
      await page.click("#cmpsplit");
      await until(page, () => document.getElementById("before").complete && document.getElementById("before").naturalWidth > 0);
      const stage = await page.locator("#stage").boundingBox();
      const grab = async () => page.screenshot({ clip: { x: stage.x, y: stage.y, width: 320, height: 180 } });
      // Points where the source and the render differ, left and right of the middle.
      const row = [[20, 90], [60, 40], [120, 150], [200, 30], [260, 120], [300, 90]];
      const source = await pixelsAt(page, "/api/pictures/in1", row), after = await pixelsAt(page, await pagePng(page), row);
      const split = await pixelsAt(page, await grab(), row);
      row.forEach(([x], i) => {
        const want = x < 160 ? source[i] : after[i];
        expect(near(split[i], want, 3), "split at " + row[i] + " shows " + split[i] + ", not the " + (x < 160 ? "source's " : "render's ") + want);
      });
      await shot(page, "split");
      await page.click("#cmpbefore");
      const before = await pixelsAt(page, await grab(), row);
      row.forEach((p, i) => expect(near(before[i], source[i], 3), "Before at " + p + " shows " + before[i] + ", not " + source[i]));
      await shot(page, "before");
      await page.keyboard.press("b");
      const toggled = await pixelsAt(page, await grab(), row);
      row.forEach((p, i) => expect(near(toggled[i], after[i], 3), "B back to after at " + p + " shows " + toggled[i] + ", not " + after[i]));
      await page.click("#zoomfit");
    });

    await check("a busy indicator shows while a render runs", async () => {
      expect(await page.isHidden("#busy"), "busy with nothing rendering");
      const held = await holdRenders(page);
      try {
        await page.click('.ctl[data-label="Invert"] input[type=checkbox]');
        await page.waitForSelector("#busy", { state: "visible", timeout: 10000 });
        expect(await page.getAttribute("#stage", "aria-busy") === "true", "the stage is not marked busy");
        await shot(page, "busy");
      } finally {
        await held.stop();
      }
      await page.waitForSelector("#busy", { state: "hidden", timeout: 30000 });
      await until(page, () => window.vorn.fullDone && window.vorn.busy === 0);
    });

    await check("a plug-in's showcase preset from the menu renders as vorn render --preset does", async () => {
      await act(page, () => page.selectOption("#plugin", "kaleida"));
      await act(page, () => page.selectOption("#main", "sample2"));
      await act(page, () => page.selectOption("#preset", { label: "showcase" }));
      const state = await page.evaluate(() => window.vorn.state());
      expect(state.pictures.main === "sample" && JSON.stringify(state.range) === "[0,59,1]",
             "the showcase is on " + state.pictures.main + " over " + JSON.stringify(state.range));
      await act(page, () => typeInto(page, "#timenum", "30"));
      const out = path.join(work, "showcase.png");
      execFileSync(vorn, ["render", "kaleida", "--preset", "showcase", "-i", pictureFile("sample"), "--time", "30", "--range", "0:59",
                          "-o", out, "-q", "--plugins", plugins], { stdio: ["ignore", "ignore", "inherit"] });
      expect((await pagePng(page)).equals(fs.readFileSync(out)), "the bytes differ from vorn render --preset showcase");
      await shot(page, "preset-showcase");
    });

    await check("presets a user saves are kept, listed and applied", async () => {
      const amount = '.ctl[data-label="Amount"] input[type=number]';
      await act(page, () => page.selectOption("#plugin", "threshold"));
      await act(page, () => typeInto(page, amount, "0.3"));
      await act(page, () => typeInto(page, "#rangeto", "30"));
      const wanted = await page.evaluate(() => window.vorn.state());
      const png = await pagePng(page);
      await page.fill("#presetname", "Dark half");
      await page.click("#savepreset");
      await until(page, () => [...document.querySelectorAll('#preset optgroup[label="Saved"] option')].some((o) => o.textContent === "Dark half"));
      const file = JSON.parse(fs.readFileSync(process.env.PRESETS, "utf8"));
      expect(file.plugins.threshold["Dark half"].controls.Amount.value[0] === 0.3, "the presets file holds " + JSON.stringify(file));
      // Elsewhere, then back through the menu.
      await act(page, () => typeInto(page, amount, "0.9"));
      await act(page, () => typeInto(page, "#rangeto", "59"));
      await act(page, () => page.selectOption("#preset", { label: "Dark half" }));
      const back = await page.evaluate(() => window.vorn.state());
      expect(JSON.stringify(back) === JSON.stringify(wanted), "the preset gave " + JSON.stringify(back) + ", not " + JSON.stringify(wanted));
      expect((await pagePng(page)).equals(png), "the preset's picture differs");
      await shot(page, "presets");
      await page.click("#delpreset");
      await until(page, () => !document.querySelector('#preset optgroup[label="Saved"]'));
    });

    await check("a composition: a node added and linked changes the picture, and its saved file renders the same", async () => {
      await act(page, () => page.selectOption("#plugin", "threshold"));
      await act(page, () => page.selectOption("#main", "in1"));
      await act(page, () => typeInto(page, '.ctl[data-label="Amount"] input[type=number]', "0.4"));
      const alone = await pagePng(page);
      await act(page, () => page.click("#compstart"));
      expect((await pagePng(page)).equals(alone), "one node's picture differs from its plug-in's");
      await page.selectOption("#addplugin", "layer_man");
      await act(page, () => page.click("#addnode"));
      const added = await pagePng(page);
      const shown = await page.evaluate(() => window.vorn.comp().shown);
      expect(shown === "layer_man", "the node shown is " + shown);
      expect(await page.locator('.ctl[data-label="Type"]').count() === 1, "Layer Man's controls are not shown");
      await act(page, () => page.selectOption('.node[data-node="layer_man"] select[data-input="input2"]', "in1"));
      await act(page, () => page.selectOption('.ctl[data-label="Type"] select', { label: "Screen" }));
      const linked = await pagePng(page);
      expect(!linked.equals(added), "linking the second input did not change the picture");
      // The file the page saves renders the same picture through vorn render.
      const [download] = await Promise.all([page.waitForEvent("download"), page.click("#savecomp")]);
      const file = path.join(work, "page.comp"), out = path.join(work, "comp.png");
      await download.saveAs(file);
      execFileSync(vorn, ["render", "--comp", file, "-o", out, "-q", "--plugins", plugins], { stdio: ["ignore", "ignore", "inherit"] });
      expect(linked.equals(fs.readFileSync(out)), "the bytes differ from vorn render --comp of the saved file");
      // Picking the first node shows its controls, and its values reach the picture downstream.
      await page.click('.node[data-node="threshold"] .pick');
      await until(page, () => document.querySelector('.ctl[data-label="Amount"]') !== null);
      await act(page, () => typeInto(page, '.ctl[data-label="Amount"] input[type=number]', "0.7"));
      expect(!(await pagePng(page)).equals(linked), "the first node's value did not reach the picture");
      await shot(page, "composition");
      // A cycle is refused, naming the node, and the pickers keep the graph as it was.
      await page.selectOption('.node[data-node="threshold"] select[data-input="main"]', "@layer_man");
      await until(page, () => /node "threshold": its inputs form a cycle/.test(document.getElementById("status").textContent));
      const main = await page.inputValue('.node[data-node="threshold"] select[data-input="main"]');
      expect(main === "in1", "the picker shows " + main);
      await act(page, () => page.click('.node[data-node="layer_man"] .rm'));
      expect(await page.locator(".node").count() === 1, "the node was not removed");
      await act(page, () => page.click("#compleave"));
    });

    await check("the page showed no script errors", async () => {
      expect(pageErrors.length === 0, pageErrors.join("; "));
    });

    if (process.env.SCREENSHOT) {
      await act(page, () => page.selectOption("#plugin", "page_turn"));
      await act(page, () => page.selectOption("#main", "sample"));
      await act(page, () => page.selectOption("#input2", "sample2"));
      await act(page, async () => { await page.fill("#timenum", "0"); await page.dispatchEvent("#timenum", "change"); });
      await act(page, () => typeInto(page, "#rangefrom", "0"));
      await act(page, () => typeInto(page, "#rangeto", "59"));
      await page.click("#cmpsplit");
      await until(page, () => document.getElementById("before").complete);
      await page.screenshot({ path: process.env.SCREENSHOT });
      console.log("screenshot: " + process.env.SCREENSHOT);
    }
  } catch (e) {
    failed++;
    console.log("FAIL - the page could not be driven: " + (e && e.message ? e.message : e));
  } finally {
    await browser.close();
  }
  fs.writeFileSync(process.env.COUNTS, passed + " " + failed + "\n");

})();
