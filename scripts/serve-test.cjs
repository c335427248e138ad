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
const pictureFile = (id) => (id === "in1" ? input : path.join(process.env.UPLOADS, id + ".png"));
function vornRender(state, out) {
  const args = ["render", state.plugin, "-i", pictureFile(state.pictures.main), "-o", out, "-q", "--plugins", plugins,
                "--time", String(state.time)];
  if (state.pictures.input2) args.push("--input2", pictureFile(state.pictures.input2));
  if (state.pictures.input3) args.push("--input3", pictureFile(state.pictures.input3));
  if (state.fast) args.push("--fast");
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

    await check("the page showed no script errors", async () => {
      expect(pageErrors.length === 0, pageErrors.join("; "));
    });

    if (process.env.SCREENSHOT) {
      await act(page, () => page.selectOption("#plugin", "page_turn"));
      await act(page, () => page.selectOption("#main", "sample"));
      await act(page, () => page.selectOption("#input2", "sample2"));
      await act(page, async () => { await page.fill("#timenum", "0"); await page.dispatchEvent("#timenum", "change"); });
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
