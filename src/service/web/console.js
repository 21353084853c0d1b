// The kitchen console's pages. Everything that comes from the printing server (station, printer
// and user names, reasons, log lines) is put on the page as text, never as markup, and every
// name is laid out by its own direction (dir="auto"), so Arabic reads right to left.
'use strict';

(function () {
  const tokenMeta = document.querySelector('meta[name="console-token"]');
  const token = tokenMeta ? tokenMeta.content : '';
  const page = document.body.dataset.page;

  // An element with its text and attributes; children are elements or strings (as text).
  function el(tag, options, children) {
    const node = document.createElement(tag);
    const o = options || {};
    if (o.className) node.className = o.className;
    if (o.text !== undefined && o.text !== null) node.textContent = String(o.text);
    if (o.dir) node.dir = o.dir;
    if (o.id) node.id = o.id;
    if (o.title) node.title = o.title;
    if (o.data) for (const [key, value] of Object.entries(o.data)) node.dataset[key] = value;
    for (const child of children || []) {
      node.append(typeof child === 'string' ? document.createTextNode(child) : child);
    }
    return node;
  }

  function setText(id, text) {
    const node = document.getElementById(id);
    if (node) node.textContent = text;
  }

  function requestId() {
    const bytes = new Uint8Array(12);
    crypto.getRandomValues(bytes);
    return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
  }

  // The restaurant's own clock: the time as the server wrote it, whatever the device's zone.
  function clock(iso) {
    if (!iso) return '';
    const match = /^(\d{4})-(\d\d)-(\d\d)T(\d\d:\d\d:\d\d)/.exec(iso);
    if (!match) return iso;
    const today = new Date();
    const sameDay = Number(match[1]) === today.getFullYear() &&
      Number(match[2]) === today.getMonth() + 1 && Number(match[3]) === today.getDate();
    return sameDay ? match[4] : `${match[3]}/${match[2]} ${match[4]}`;
  }

  class SignedOut extends Error {}

  async function api(path, body) {
    const options = { credentials: 'same-origin', headers: { 'Accept': 'application/json' } };
    if (body !== undefined) {
      options.method = 'POST';
      options.headers['Content-Type'] = 'application/json';
      options.headers['X-Console-Token'] = token;
      options.body = JSON.stringify(body);
    }
    const response = await fetch(path, options);
    if (response.status === 401) {
      window.location.assign('/signin');
      throw new SignedOut();
    }
    let data = null;
    try {
      data = await response.json();
    } catch (e) {
      data = null;
    }
    if (!response.ok && response.status !== 202) {
      const error = new Error((data && data.error) || `The server answered ${response.status}`);
      error.data = data;
      throw error;
    }
    return data;
  }

  function showConnection(ok) {
    const node = document.getElementById('connection');
    if (node) node.hidden = ok;
  }

  // Polls `work` every `interval` ms, one call after the other.
  function every(interval, work) {
    let timer = null;
    const run = async () => {
      clearTimeout(timer);
      try {
        await work();
        showConnection(true);
      } catch (e) {
        if (e instanceof SignedOut) return;
        showConnection(false);
      }
      timer = setTimeout(run, interval);
    };
    run();
    return run;
  }

  // ---- the requests this session made (reprints, test prints) ----

  const Actions = {
    waiting: 0,
    listeners: [],
    poller: null,

    render(actions) {
      const list = document.getElementById('actions');
      if (!list) return;
      list.replaceChildren();
      if (!actions.length) list.append(el('li', { className: 'none', text: 'Nothing asked yet.' }));
      for (const action of actions) {
        const item = el('li', {
          className: `action ${action.state}`,
          data: { action: String(action.id), state: action.state, kind: action.kind },
        }, [
          el('span', { className: 'time', text: clock(action.time) }),
          el('span', { className: 'what', text: action.what, dir: 'auto' }),
          el('span', { className: 'outcome', text: action.message, dir: 'auto' }),
        ]);
        for (const line of action.details || []) {
          item.append(el('span', { className: 'detail', text: line, dir: 'auto' }));
        }
        list.append(item);
      }
      this.waiting = actions.filter((a) => a.state === 'waiting').length;
      for (const listener of this.listeners) listener(actions);
    },

    async load() {
      const data = await api('/api/actions');
      this.render(data.actions || []);
    },

    start() {
      if (!document.getElementById('actions') && !this.listeners.length) return;
      const poll = async () => {
        try {
          await this.load();
        } catch (e) {
          if (e instanceof SignedOut) return;
        }
        this.poller = setTimeout(poll, this.waiting ? 1000 : 10000);
      };
      this.poll = () => {
        clearTimeout(this.poller);
        poll();
      };
      poll();
    },

    async ask(path, body) {
      body.requestId = requestId();
      try {
        await api(path, body);
      } catch (e) {
        if (e instanceof SignedOut) return;
        const list = document.getElementById('actions');
        if (list) {
          list.prepend(el('li', { className: 'action failed' }, [
            el('span', { className: 'outcome', text: e.message, dir: 'auto' }),
          ]));
        }
      }
      this.poll();
    },
  };

  // ---- the kitchen at a glance ----

  function stationCard(name) {
    const card = el('article', { className: 'station', data: { station: name } }, [
      el('h3', { className: 'name', text: name, dir: 'auto' }),
      el('p', { className: 'state' }),
      el('p', { className: 'printer', dir: 'auto' }),
      el('p', { className: 'reason', dir: 'auto' }),
      el('dl', {}, [
        el('dt', { text: 'Orders waiting' }), el('dd', { className: 'waiting' }),
        el('dt', { text: 'Last ticket' }), el('dd', { className: 'last' }),
      ]),
    ]);
    const button = el('button', { className: 'test-print', text: 'Test print' });
    button.type = 'button';
    button.addEventListener('click', async () => {
      button.disabled = true;
      await Actions.ask('/api/test-print', { station: name });
    });
    card.append(button);
    return card;
  }

  const stateWords = { printing: 'Printing', failing: 'Failing', unknown: 'No ticket yet' };

  function renderKitchen(data) {
    const health = data.health || {};
    setText('service', health.service === 'running' ? 'Running' : 'Stopped');
    document.getElementById('service').dataset.state = health.service || '';
    const databaseWords = { connected: 'Connected', searching: 'Searching for the server', disconnected: 'Not connected' };
    setText('database', databaseWords[health.database] || health.database || '');
    document.getElementById('database').dataset.state = health.database || '';
    setText('ledger', data.ledgerProblem ? data.ledgerProblem : 'Writable');
    document.getElementById('ledger').dataset.state = data.ledgerProblem ? 'failing' : 'ok';
    setText('queued', health.queuedOrders === null || health.queuedOrders === undefined ? 'unknown' : String(health.queuedOrders));
    setText('last-cycle', clock(health.lastCycleEnd) || 'none yet');

    const busy = document.getElementById('busy');
    busy.hidden = !health.busy;
    busy.textContent = health.busy ? `Busy: ${health.busy}` : '';
    const standby = document.getElementById('standby');
    standby.hidden = !health.standby;
    standby.textContent = health.standby || '';
    const problems = document.getElementById('problems');
    problems.replaceChildren(...(health.problems || []).map((p) => el('li', { text: p, dir: 'auto' })));

    const container = document.getElementById('stations');
    const cards = new Map();
    for (const card of container.querySelectorAll('.station')) cards.set(card.dataset.station, card);
    const seen = new Set();
    for (const station of health.stations || []) {
      seen.add(station.name);
      let card = cards.get(station.name);
      if (!card) {
        card = stationCard(station.name);
        container.append(card);
      }
      card.dataset.state = station.state;
      card.querySelector('.state').textContent = stateWords[station.state] || station.state;
      card.querySelector('.printer').textContent = station.printer || '';
      const failure = station.lastFailure;
      card.querySelector('.reason').textContent =
        station.state === 'failing' && failure ? failure.reason : '';
      card.querySelector('.waiting').textContent = String(station.waitingOrders || 0);
      const success = station.lastSuccess || '';
      const failed = failure ? failure.time : '';
      card.querySelector('.last').textContent = !success && !failed ? 'none yet'
        : success >= failed ? `${clock(success)} printed` : `${clock(failed)} failed`;
    }
    for (const [name, card] of cards) if (!seen.has(name)) card.remove();
  }

  function startKitchen() {
    // A test print's button comes back once its request has an answer.
    Actions.listeners.push((actions) => {
      const waiting = new Set(actions.filter((a) => a.kind === 'test-print' && a.state === 'waiting').map((a) => a.station));
      for (const card of document.querySelectorAll('.station')) {
        card.querySelector('.test-print').disabled = waiting.has(card.dataset.station);
      }
    });
    every(2000, async () => renderKitchen(await api('/api/kitchen')));
  }

  // ---- the ticket history ----

  function renderHistory(data) {
    const status = document.getElementById('history-status');
    const rows = data.rows || [];
    status.textContent = data.problem ? data.problem : `${rows.length} tickets`;
    const body = document.querySelector('#history tbody');
    body.replaceChildren();
    for (const row of rows) {
      const ticket = `${row.kind === 'void' ? 'Void' : 'Order'} #${row.document}`;
      const what = `${ticket} on ${row.station}`;
      const tr = el('tr', { data: { entry: String(row.id), state: row.state } }, [
        el('td', { className: 'time', text: clock(row.time), data: { label: 'Time' } }),
        el('td', { text: row.reprint ? `${ticket} (reprint)` : ticket, data: { label: 'Ticket' } }),
        el('td', { className: 'name', text: row.station, dir: 'auto', data: { label: 'Station' } }),
        el('td', { className: 'name', text: row.printer, dir: 'auto', data: { label: 'Printer' } }),
        el('td', { className: `result ${row.printed ? 'ok' : 'failing'}`, text: row.result, dir: 'auto', data: { label: 'Result' } }),
      ]);
      const buttons = el('td', { className: 'buttons', data: { label: 'Reprint' } });
      const one = el('button', { className: 'reprint-ticket', text: 'Ticket', title: `Reprint ${what}` });
      one.type = 'button';
      one.addEventListener('click', async () => {
        one.disabled = true;
        await Actions.ask('/api/reprint', { entry: row.id });
      });
      buttons.append(one);
      if (row.kind === 'order') {
        const all = el('button', { className: 'reprint-order', text: 'Whole order', title: `Reprint every ticket of ${ticket}` });
        all.type = 'button';
        all.addEventListener('click', async () => {
          all.disabled = true;
          await Actions.ask('/api/reprint', { order: row.document });
        });
        buttons.append(all);
      }
      tr.append(buttons);
      body.append(tr);
    }
  }

  function startHistory() {
    const load = every(15000, async () => renderHistory(await api('/api/history')));
    document.getElementById('refresh').addEventListener('click', load);
    // The history shows a reprint once it has an answer.
    let waiting = 0;
    Actions.listeners.push(() => {
      if (waiting && !Actions.waiting) load();
      waiting = Actions.waiting;
    });
  }

  // ---- the day's log ----

  function startLog() {
    const load = every(5000, async () => {
      const data = await api('/api/log');
      setText('log-file', data.file ? `(${data.file})` : '');
      const list = document.getElementById('log');
      list.replaceChildren(...(data.lines || []).map((line) => el('li', { text: line, dir: 'auto' })));
      if (data.truncated) list.append(el('li', { className: 'muted', text: 'Earlier lines of the day are in the file.' }));
    });
    document.getElementById('refresh').addEventListener('click', load);
  }

  if (page === 'kitchen') startKitchen();
  if (page === 'history') startHistory();
  if (page === 'log') startLog();
  if (page !== 'signin') Actions.start();
  if (page === 'signin') {
    const user = document.getElementById('user');
    (user.value ? document.getElementById('password') : user).focus();
  }
})();
