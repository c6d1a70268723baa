// The kiosk page: start screen, drinks and count, the code keypad and the
// result. Every outcome text comes from the node; this file adds only
// buttons and headings. No keyboard is needed.
"use strict";

(() => {
  const $ = (id) => document.getElementById(id);
  const screens = ["start", "drinks", "code-entry", "result"];
  const state = {
    catalogue: null,
    boot: null,
    reloadWhenIdle: false,
    chosen: null,
    count: 1,
    code: "",
    upper: true,
    busy: false,
    lastTouch: Date.now(),
  };
  const maxCount = 99;
  const pollMs = 5000;
  const retryMs = 2000;

  // A tap that lands right after the screen changed was meant for the
  // screen before (the second tap of a double tap): it is dropped.
  const settleMs = 400;
  let settleTimer = null;

  function show(name) {
    for (const screen of screens) $(screen).hidden = screen !== name;
    document.body.dataset.screen = name;
    document.body.dataset.settled = "0";
    clearTimeout(settleTimer);
    settleTimer = setTimeout(() => {
      document.body.dataset.settled = "1";
    }, settleMs);
  }

  function dropUnsettled(event) {
    if (document.body.dataset.settled === "0") {
      event.stopPropagation();
      event.preventDefault();
    }
  }

  function current() {
    return document.body.dataset.screen || "start";
  }

  async function api(path, body, timeoutMs) {
    const control = new AbortController();
    const timer = setTimeout(() => control.abort(), timeoutMs);
    try {
      const options = { signal: control.signal, cache: "no-store" };
      if (body !== undefined) {
        options.method = "POST";
        options.headers = { "Content-Type": "application/json" };
        options.body = JSON.stringify(body);
      }
      const response = await fetch(path, options);
      const reply = await response.json();
      return { status: response.status, reply };
    } finally {
      clearTimeout(timer);
    }
  }

  function setOffline(offline) {
    $("offline").hidden = !offline;
  }

  // The catalogue, again and again: a page left open across a restart of
  // the node finds it again and takes its new page when idle.
  async function refresh() {
    try {
      const { reply } = await api("/api/catalogue", undefined, 4000);
      setOffline(false);
      if (state.boot !== null && reply.boot !== state.boot) {
        state.reloadWhenIdle = true;
      }
      state.boot = reply.boot;
      state.catalogue = reply;
      if (current() === "start") {
        if (state.reloadWhenIdle) {
          location.reload();
          return;
        }
        fillTexts();
      }
      if (!state.reloadWhenIdle) document.body.dataset.boot = reply.boot;
      setTimeout(refresh, pollMs);
    } catch (error) {
      setOffline(true);
      setTimeout(refresh, retryMs);
    }
  }

  function fillTexts() {
    const texts = state.catalogue.texts;
    $("greeting").textContent = texts.greeting;
    $("choose-option").textContent = texts.chooseOption;
    $("go-buy").textContent = texts.menuBuy;
    $("go-pickup").textContent = texts.menuPickup;
    $("choose-drink").textContent = texts.chooseDrink;
    $("enter-code").textContent = texts.enterCode;
  }

  // Back to the start, forgetting the customer's choices.
  function reset() {
    state.chosen = null;
    state.count = 1;
    state.code = "";
    state.upper = true;
    $("pickup-message").textContent = "";
    $("count-panel").hidden = true;
    $("buy").disabled = true;
    if (state.reloadWhenIdle) {
      location.reload();
      return;
    }
    if (state.catalogue) fillTexts();
    show("start");
  }

  function won(amount) {
    return amount.toLocaleString("ko-KR") + "원";
  }

  function showDrinks() {
    const list = $("drink-list");
    list.textContent = "";
    for (const item of state.catalogue.items) {
      const button = document.createElement("button");
      button.type = "button";
      button.className = "drink";
      button.dataset.code = item.code;
      const name = document.createElement("span");
      name.textContent = item.label;
      const price = document.createElement("span");
      price.className = "price";
      price.textContent = won(item.price);
      button.append(name, price);
      if (!item.available) {
        const sold = document.createElement("span");
        sold.className = "sold-out";
        sold.textContent = "이 자판기 품절";
        button.append(sold);
      }
      button.addEventListener("click", () => choose(item));
      list.append(button);
    }
    show("drinks");
  }

  function choose(item) {
    state.chosen = item;
    state.count = 1;
    for (const button of $("drink-list").children) {
      button.classList.toggle("chosen", button.dataset.code === item.code);
    }
    $("count-panel").hidden = false;
    $("buy").disabled = false;
    showCount();
  }

  function showCount() {
    $("chosen").textContent = state.chosen.label;
    $("count").textContent = String(state.count);
    $("total").textContent = won(state.chosen.price * state.count);
    $("less").disabled = state.count <= 1;
    $("more").disabled = state.count >= maxCount;
  }

  function newAttempt() {
    const bytes = new Uint8Array(12);
    crypto.getRandomValues(bytes);
    return Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
  }

  function setBusy(busy) {
    state.busy = busy;
    for (const button of document.querySelectorAll("button")) {
      if (busy) {
        button.dataset.wasDisabled = button.disabled ? "1" : "";
        button.disabled = true;
      } else if (button.dataset.wasDisabled !== undefined) {
        button.disabled = button.dataset.wasDisabled === "1";
        delete button.dataset.wasDisabled;
      }
    }
  }

  function waitMs() {
    return (state.catalogue.waitSeconds + 5) * 1000;
  }

  async function buy() {
    if (state.busy || !state.chosen) return;
    setBusy(true);
    const request = {
      code: state.chosen.code,
      count: state.count,
      attempt: newAttempt(),
    };
    $("wait-limit").textContent = "최대 " + state.catalogue.waitSeconds + "초";
    $("waiting").hidden = false;
    try {
      // A lost answer is asked again with the same attempt, which the node
      // answers without buying twice.
      let answer = null;
      for (let tries = 0; tries < 3 && answer === null; ++tries) {
        try {
          const { status, reply } = await api("/api/purchase", request, waitMs());
          if (status === 200) answer = reply;
          else if (status !== 409) break;
          else await new Promise((done) => setTimeout(done, 500));
        } catch (error) {
          setOffline(true);
          await new Promise((done) => setTimeout(done, retryMs));
        }
      }
      if (answer) showResult(answer);
    } finally {
      $("waiting").hidden = true;
      setBusy(false);
      touched();
    }
  }

  function showResult(reply) {
    const lines = $("result-lines");
    lines.textContent = "";
    for (const text of reply.lines) {
      const line = document.createElement("p");
      line.textContent = text;
      lines.append(line);
    }
    document.body.dataset.outcome = reply.outcome;
    const prepaid = reply.outcome === "prepaid";
    $("prepaid").hidden = !prepaid;
    if (prepaid) {
      $("big-code").textContent = reply.code;
      drawQr(reply.qr);
    }
    show("result");
  }

  function drawQr(rows) {
    const canvas = $("qr");
    const context = canvas.getContext("2d");
    const quiet = 4;
    const size = rows.length + 2 * quiet;
    const scale = Math.floor(canvas.width / size);
    const offset = Math.floor((canvas.width - scale * size) / 2);
    context.fillStyle = "#fff";
    context.fillRect(0, 0, canvas.width, canvas.height);
    context.fillStyle = "#000";
    rows.forEach((row, y) => {
      for (let x = 0; x < row.length; ++x) {
        if (row[x] === "1") {
          context.fillRect(offset + (x + quiet) * scale,
                           offset + (y + quiet) * scale, scale, scale);
        }
      }
    });
  }

  // The keypad: digits, letters in either case, a case key and a delete key.
  function buildKeypad() {
    const keypad = $("keypad");
    const keys = "1234567890abcdefghijklmnopqrstuvwxyz".split("");
    for (const key of keys) {
      const button = document.createElement("button");
      button.type = "button";
      button.dataset.key = key;
      button.addEventListener("click", () => press(button.textContent));
      keypad.append(button);
    }
    const shift = document.createElement("button");
    shift.type = "button";
    shift.id = "shift";
    shift.className = "wide";
    shift.textContent = "대/소문자";
    shift.addEventListener("click", () => {
      state.upper = !state.upper;
      showCode();
    });
    const erase = document.createElement("button");
    erase.type = "button";
    erase.id = "erase";
    erase.className = "wide";
    erase.textContent = "지우기";
    erase.addEventListener("click", () => {
      state.code = state.code.slice(0, -1);
      showCode();
    });
    keypad.append(shift, erase);
  }

  function press(key) {
    if (state.code.length >= 5) return;
    state.code += key;
    $("pickup-message").textContent = "";
    showCode();
  }

  function showCode() {
    const boxes = $("code-boxes");
    boxes.textContent = "";
    for (let i = 0; i < 5; ++i) {
      const box = document.createElement("span");
      box.textContent = state.code[i] || "";
      boxes.append(box);
    }
    for (const button of $("keypad").querySelectorAll("[data-key]")) {
      const key = button.dataset.key;
      button.textContent = state.upper ? key.toUpperCase() : key;
    }
    $("shift").classList.toggle("shift-on", state.upper);
    $("pickup-go").disabled = state.code.length === 0;
  }

  function showCodeEntry() {
    state.code = "";
    $("pickup-message").textContent = "";
    showCode();
    show("code-entry");
  }

  async function pickup() {
    if (state.busy) return;
    setBusy(true);
    try {
      const { status, reply } = await api("/api/pickup", { code: state.code }, 10000);
      // 429: too many wrong codes; the reply says how long to wait.
      if (status !== 200 && status !== 429) return;
      if (reply.outcome === "handed_out") {
        showResult(reply);
      } else {
        // As at the console: the message, and the keypad for another try.
        $("pickup-message").textContent = reply.lines.join(" ");
        state.code = "";
        showCode();
      }
    } catch (error) {
      setOffline(true);
    } finally {
      setBusy(false);
      touched();
    }
  }

  function touched() {
    state.lastTouch = Date.now();
  }

  // After the idle time without a touch the page starts over.
  function watchIdle() {
    setInterval(() => {
      if (!state.catalogue || state.busy || current() === "start") return;
      if (Date.now() - state.lastTouch >= state.catalogue.idleSeconds * 1000) {
        reset();
      }
    }, 250);
  }

  function wire() {
    document.addEventListener("click", dropUnsettled, true);
    document.addEventListener("pointerdown", touched, true);
    document.addEventListener("keydown", touched, true);
    $("go-buy").addEventListener("click", () => {
      if (state.catalogue) showDrinks();
    });
    $("go-pickup").addEventListener("click", () => {
      if (state.catalogue) showCodeEntry();
    });
    $("less").addEventListener("click", () => {
      if (state.count > 1) --state.count;
      showCount();
    });
    $("more").addEventListener("click", () => {
      if (state.count < maxCount) ++state.count;
      showCount();
    });
    $("buy").addEventListener("click", buy);
    $("pickup-go").addEventListener("click", pickup);
    for (const id of ["drinks-back", "pickup-back", "result-back"]) {
      $(id).addEventListener("click", reset);
    }
  }

  buildKeypad();
  wire();
  show("start");
  watchIdle();
  refresh();
})();
