// The kiosk page: start screen, drinks and count, the code keypad and the
// result. Every word on it comes from the node (the catalogue's texts), and
// so do the code's length and the times; this file only lays them out. No
// keyboard is needed.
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
    busy: false,
    lastTouch: Date.now(),
    codeTimer: null,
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

  function setOffline(offline, why) {
    $("offline").hidden = !offline;
    if (offline && state.catalogue) {
      $("offline-text").textContent = why || state.catalogue.texts.reconnecting;
    }
  }

  // A text of the node with {name} replaced by `values.name`.
  function fill(text, values) {
    return text.replace(/\{(\w+)\}/g, (all, name) =>
      name in values ? String(values[name]) : all);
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
      const first = state.catalogue === null;
      state.catalogue = reply;
      if (first) fillTexts();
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

  // Every element with data-text shows that text of the node; with
  // data-label, that text is its label for a screen reader.
  function fillTexts() {
    const texts = state.catalogue.texts;
    for (const element of document.querySelectorAll("[data-text]")) {
      element.textContent = texts[element.dataset.text] || "";
    }
    for (const element of document.querySelectorAll("[data-label]")) {
      element.setAttribute("aria-label", texts[element.dataset.label] || "");
    }
  }

  // Back to the start, forgetting the customer's choices and any code shown.
  function reset() {
    state.chosen = null;
    state.count = 1;
    state.code = "";
    stopCodeTimer();
    $("prepaid").hidden = true;
    $("big-code").textContent = "";
    $("where").textContent = "";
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
        sold.textContent = state.catalogue.texts.soldOutHere;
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
    $("wait-limit").textContent = fill(state.catalogue.texts.waitUpTo,
                                       { seconds: state.catalogue.waitSeconds });
    $("waiting").hidden = false;
    try {
      let answer = null;
      while (answer === null) {
        try {
          const { status, reply } = await api("/api/purchase", request, waitMs());
          if (status === 200) answer = reply;
          else if (status === 409) await pause(500);
          else break;
        } catch (error) {
          // The node went away with the purchase under way: the page asks
          // it, once it is back, how this attempt ended, and never buys it
          // a second time.
          answer = await outcomeOf(request.attempt);
        }
      }
      if (answer) showResult(answer);
    } finally {
      $("waiting").hidden = true;
      setOffline(false);
      setBusy(false);
      touched();
    }
  }

  function pause(ms) {
    return new Promise((done) => setTimeout(done, ms));
  }

  // Asks the node how `attempt` ended until it answers; meanwhile the
  // customer is told that the outcome is being found out.
  async function outcomeOf(attempt) {
    $("waiting").hidden = true;
    setOffline(true, state.catalogue.texts.lostDuringPurchase);
    for (;;) {
      await pause(retryMs);
      try {
        const { status, reply } = await api("/api/attempt", { attempt }, 4000);
        if (status === 200) return reply;
      } catch (error) {
        // Not back yet.
      }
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
      // Where to collect: the machine's position and, when it has one, its
      // place.
      $("where").textContent = reply.where || "";
      drawQr(reply.qr);
      startCodeTimer();
    }
    show("result");
  }

  // A code on the screen is shown only as long as its customer needs it:
  // the page counts down its own, shorter time, then starts over.
  function startCodeTimer() {
    stopCodeTimer();
    const until = Date.now() + state.catalogue.codeSeconds * 1000;
    const tick = () => {
      const left = Math.ceil((until - Date.now()) / 1000);
      if (left <= 0) {
        reset();
        return;
      }
      $("code-countdown").textContent =
        fill(state.catalogue.texts.codeCountdown, { seconds: left });
    };
    tick();
    state.codeTimer = setInterval(tick, 250);
  }

  function stopCodeTimer() {
    clearInterval(state.codeTimer);
    state.codeTimer = null;
    $("code-countdown").textContent = "";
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

  // The keypad: every character a code may hold, capitals and small
  // letters side by side, so that each character is one tap; and a delete
  // key.
  function buildKeypad() {
    const keypad = $("keypad");
    const keys = state.catalogue.codeAlphabet.split("");
    keypad.textContent = "";
    for (const key of keys) {
      const button = document.createElement("button");
      button.type = "button";
      button.dataset.key = key;
      button.textContent = key;
      button.addEventListener("click", () => press(key));
      keypad.append(button);
    }
    const erase = document.createElement("button");
    erase.type = "button";
    erase.id = "erase";
    erase.className = "wide";
    erase.dataset.text = "erase";
    erase.textContent = state.catalogue.texts.erase;
    erase.addEventListener("click", () => {
      state.code = state.code.slice(0, -1);
      showCode();
    });
    keypad.append(erase);
  }

  function press(key) {
    if (state.code.length >= state.catalogue.codeLength) return;
    state.code += key;
    $("pickup-message").textContent = "";
    showCode();
  }

  function showCode() {
    const boxes = $("code-boxes");
    boxes.textContent = "";
    for (let i = 0; i < state.catalogue.codeLength; ++i) {
      const box = document.createElement("span");
      box.textContent = state.code[i] || "";
      boxes.append(box);
    }
    $("pickup-go").disabled = state.code.length === 0;
  }

  function showCodeEntry() {
    if ($("keypad").children.length === 0) buildKeypad();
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
      if (status === 429) {
        // Too many wrong codes in a row: the node says how long to wait.
        $("pickup-message").textContent = reply.lines
          ? reply.lines.join(" ")
          : fill(state.catalogue.texts.waitToRetry,
                 { seconds: reply.retryAfterSeconds });
        state.code = "";
        showCode();
        return;
      }
      if (status !== 200) return;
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

  wire();
  show("start");
  watchIdle();
  refresh();
})();
