// The receiver's single-page application: the Log, Flights and Data tabs over the JSON API.
// Every poll changes only what changed on the page, and polling stops while the page is hidden:
// a small board's browser cannot afford to rebuild hundreds of blocks every few seconds.
(function ($) {
  'use strict';

  var LOG_PERIOD = 3000, AIRCRAFT_PERIOD = 1000, AC_MESSAGES_PERIOD = 5000;
  var LOG_MAX_BLOCKS = 300, PAGE_SIZE = 20;
  var PICTURE_RETRY_MS = 600000;

  var config = { vrsUrl: '', picturesUrl: '', localPicturesUrl: '/img/pics/', version: '' };

  // ---------------------------------------------------------------- small helpers

  function present(v) { return v !== undefined && v !== null && v !== ''; }
  function pad2(n) { return (n < 10 ? '0' : '') + n; }
  function nowSeconds() { return Math.floor(Date.now() / 1000); }
  function el(tag, cls, text) {
    var e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined && text !== null) e.textContent = text;
    return e;
  }
  function unknownIcon() {
    var i = el('span', 'glyphicon glyphicon-question-sign unknown');
    i.title = 'unknown';
    return i;
  }
  function img(src, title, cls) {
    var i = el('img', cls || 'icon');
    i.src = src;
    if (title) i.title = title;
    i.alt = title || '';
    return i;
  }
  // Replaces a node's content only when the new content differs, so unchanged cells are left alone.
  function setCell(td, key, build) {
    if (td._key === key) return;
    td._key = key;
    while (td.firstChild) td.removeChild(td.firstChild);
    var content = build();
    if (content !== null && content !== undefined) {
      td.appendChild(typeof content === 'string' ? document.createTextNode(content) : content);
    }
  }
  function formatMHz(hz) { return (Number(hz) / 1e6).toFixed(3); }
  function formatClock(secs) {
    var d = new Date(secs * 1000);
    return pad2(d.getHours()) + ':' + pad2(d.getMinutes()) + ':' + pad2(d.getSeconds());
  }
  function formatDuration(secs) {
    if (secs < 0) secs = 0;
    var h = Math.floor(secs / 3600), m = Math.floor((secs % 3600) / 60), s = secs % 60;
    return (h >= 1 ? h + ':' : '') + pad2(m) + ':' + pad2(s);
  }
  // A registration as a file name: the leading dots of ACARS registrations are not part of it.
  function pictureName(regno) { return String(regno || '').replace(/^\.+/, ''); }

  // ---------------------------------------------------------------- pictures

  var failedPictures = {};  // registration -> time of the failed load

  function pictureUrl(regno) {
    var r = pictureName(regno);
    if (!r) return '/img/stantion.png';
    var failed = failedPictures[r];
    if (failed && Date.now() - failed < PICTURE_RETRY_MS) return '/img/empty.jpg';
    if (config.vrsUrl) return config.vrsUrl + '/VirtualRadar/images/File-' + encodeURIComponent(r) + '/Picture.png';
    if (config.picturesUrl) return config.picturesUrl + encodeURIComponent(r) + '.jpg';
    if (config.localPicturesUrl) return config.localPicturesUrl + encodeURIComponent(r) + '.jpg';
    return '/pictures/' + encodeURIComponent(r) + '.jpg';
  }

  function pictureImg(regno) {
    var i = img(pictureUrl(regno), pictureName(regno) || 'ground station', 'picture');
    i.width = 200;
    i.height = 133;
    watchPicture(i, regno);
    return i;
  }

  function watchPicture(image, regno) {
    var r = pictureName(regno);
    image.onerror = function () {
      if (!r) return;
      failedPictures[r] = Date.now();
      image.onerror = null;
      image.src = '/img/empty.jpg';
    };
  }

  // ---------------------------------------------------------------- clocks and tabs

  function updateClocks() {
    var d = new Date();
    $('#clock-utc').text(pad2(d.getUTCHours()) + ':' + pad2(d.getUTCMinutes()));
    $('#clock-local').text(pad2(d.getHours()) + ':' + pad2(d.getMinutes()));
    var offset = -d.getTimezoneOffset() / 60;
    $('#clock-local-zone').text('UTC' + (offset >= 0 ? '+' : '-') + Math.abs(offset));
  }

  // Each tab has start/stop for its polling; only the shown tab polls.
  var tabs = {};
  var activeTab = null;

  function showTab(name) {
    if (!tabs[name]) name = 'log';
    if (activeTab && activeTab !== name) tabs[activeTab].stop();
    activeTab = name;
    $('#tabs li').removeClass('active');
    $('#tab-btn-' + name).parent().addClass('active');
    $('.tab-page').prop('hidden', true);
    $('#page-' + name).prop('hidden', false);
    Cookies.set('prevActiveTab', name, { expires: 365, path: '/' });
    if (!document.hidden) tabs[name].start();
  }

  // A repeating poll that never overlaps itself: the next request is planned when a reply came.
  function Poller(period, tick) {
    this.period = period;
    this.tick = tick;
    this.timer = null;
    this.running = false;
    this.request = null;
  }
  Poller.prototype.start = function () {
    if (this.running) return;
    this.running = true;
    this.run();
  };
  Poller.prototype.run = function () {
    var self = this;
    self.timer = null;
    if (!self.running) return;
    var started = Date.now();
    self.request = self.tick(function () {
      self.request = null;
      if (!self.running) return;
      var wait = Math.max(0, self.period - (Date.now() - started));
      self.timer = setTimeout(function () { self.run(); }, wait);
    });
  };
  Poller.prototype.stop = function () {
    this.running = false;
    if (this.timer) clearTimeout(this.timer);
    this.timer = null;
    if (this.request && this.request.abort) this.request.abort();
    this.request = null;
  };
  Poller.prototype.kick = function () {  // poll now, e.g. after a page change
    if (!this.running) return;
    if (this.timer) { clearTimeout(this.timer); this.run(); }
  };
  // Runs `call(done)` and calls done after the request, successful or not.
  function polled(call) {
    return function (done) {
      var req = call();
      if (req && req.always) req.always(done); else done();
      return req;
    };
  }

  // ---------------------------------------------------------------- Log tab

  var log = { id: 0, timestamp: 0, count: 0 };

  function messageIsNewer(m) {
    var ts = Number(m.timestamp), id = Number(m.id);
    return ts > log.timestamp || (ts === log.timestamp && id > log.id);
  }

  function field(label, value, cls) {
    var span = el('span', 'mf' + (cls ? ' ' + cls : ''));
    span.appendChild(el('span', 'mf-label', label + ':'));
    span.appendChild(document.createTextNode(' '));
    span.appendChild(el('span', 'mf-value', value));
    return span;
  }

  function optionalField(parent, label, value, cls) {
    if (present(value)) parent.appendChild(field(label, value, cls));
  }

  // One message block of the Log tab (also used for the Data tab's message list).
  function messageBlock(m, withPicture) {
    var block = el('div', 'msg-block');
    block.setAttribute('data-id', m.id);
    block.setAttribute('data-timestamp', m.timestamp);
    if (!present(m.text)) block.className += ' msg-empty';

    var head = el('div', 'msg-head');
    head.appendChild(el('span', 'msg-time pull-right', m.time));
    var source = m.source === 'NET' ? 'Network' + (present(m.sourceId) ? ' ' + m.sourceId : '') : 'Receiver';
    head.appendChild(field('Source', source, 'msg-source'));
    head.appendChild(field('ID', m.id, 'msg-id'));
    if (present(m.freq)) head.appendChild(field('Freq', formatMHz(m.freq) + ' MHz', 'msg-freq'));
    head.appendChild(field('Mode', m.mode, 'msg-mode'));
    if (present(m.station_family)) head.appendChild(field('Station', m.station_family, 'msg-family'));
    if (present(m.direction)) head.appendChild(field('Dir', m.direction, 'msg-direction'));
    head.appendChild(m.acknowledged === '0' ? field('Ack', 'NACK', 'msg-ack')
                                             : field('Ack', 'ACK ' + (m.ack_direction || ''), 'msg-ack'));
    head.appendChild(field('Label', m.label + (present(m.label_descr) ? ' – ' + m.label_descr : ''), 'msg-label'));
    head.appendChild(field('Block', m.blockid, 'msg-blockid'));
    optionalField(head, 'Msg no', m.msgno, 'msg-msgno');
    block.appendChild(head);

    var aircraft = el('div', 'msg-aircraft');
    if (withPicture) {
      var pic = pictureImg(m.addr);
      pic.className += ' pull-right';
      aircraft.appendChild(pic);
    }
    aircraft.appendChild(field('Reg', m.addr, 'msg-addr'));
    optionalField(aircraft, 'Flight', m.flightid, 'msg-flightid');
    optionalField(aircraft, 'ICAO', m.modes, 'msg-modes');
    optionalField(aircraft, 'Squawk', m.squawk || m.Sqk, 'msg-squawk');
    if (present(m.country) || present(m.flag)) {
      var c = field('Country', m.country || '', 'msg-country');
      if (present(m.flag)) c.appendChild(img(m.flag, m.country, 'flag'));
      aircraft.appendChild(c);
    }
    if (present(m.silhouette)) aircraft.appendChild(img(m.silhouette, m.stype || '', 'silhouette'));
    optionalField(aircraft, 'Manufacturer', m.vendor);
    optionalField(aircraft, 'Model', m.ftype || m.stype);
    optionalField(aircraft, 'Serial', m.cn);
    optionalField(aircraft, 'Built', m.ybuilt);
    optionalField(aircraft, 'Carrier', m.carrier_descr);
    optionalField(aircraft, 'Remark', m.remark || m.Notes);
    optionalField(aircraft, 'Operator', m.Op || m.operator);
    if (present(m.operator_logo)) aircraft.appendChild(img(m.operator_logo, m.carrier_descr || '', 'logo'));
    optionalField(aircraft, 'Route', m.route, 'msg-route');
    optionalField(aircraft, 'From', m.From);
    optionalField(aircraft, 'To', m.To);
    if (present(m.Lat)) optionalField(aircraft, 'Lat', Number(m.Lat).toFixed(5));
    if (present(m.Long)) optionalField(aircraft, 'Lon', Number(m.Long).toFixed(5));
    optionalField(aircraft, 'Track', m.Trak);
    if (present(m.Spd)) optionalField(aircraft, 'Speed', m.Spd + ' kts');
    if (present(m.Vsi)) optionalField(aircraft, 'V/S', m.Vsi + ' ft/m');
    if (present(m.Alt)) optionalField(aircraft, 'Alt', m.Alt + ' ft');
    block.appendChild(aircraft);

    block.appendChild(el('pre', 'msg-text', m.text || ''));
    return block;
  }

  function pollLog() {
    return RpcCall('getMessages', { id: log.id, timestamp: log.timestamp }, function (reply) {
      var list = reply.messages;
      if (!list || typeof list !== 'object') return;
      var keys = Object.keys(list).sort(function (a, b) {
        return Number(a.replace('msg', '')) - Number(b.replace('msg', ''));
      });
      var container = document.getElementById('log-list');
      var fragment = [];
      keys.forEach(function (k) {
        var m = list[k];
        if (!messageIsNewer(m)) return;
        fragment.push(messageBlock(m, true));
        log.timestamp = Number(m.timestamp);
        log.id = Number(m.id);
      });
      if (!fragment.length) return;
      // Oldest of the batch first, each on top: the newest ends up first.
      for (var i = 0; i < fragment.length; ++i) container.insertBefore(fragment[i], container.firstChild);
      while (container.childNodes.length > LOG_MAX_BLOCKS) container.removeChild(container.lastChild);
      log.count = container.childNodes.length;
      $('#log-count').text(log.count);
      $('#log-empty').prop('hidden', log.count > 0);
    });
  }

  tabs.log = new Poller(LOG_PERIOD, polled(pollLog));

  // ---------------------------------------------------------------- aircraft tables

  // Columns: key (sort key), title, and how a cell is made from a record.
  var COLUMNS = [
    { key: 'num', title: '#', sortable: false },
    { key: 'modes', title: 'ICAO' },
    { key: 'regno', title: 'Reg' },
    { key: 'flightid', title: 'Flight' },
    { key: 'flag', title: 'Flag', sortable: false },
    { key: 'vendor', title: 'Manufacturer' },
    { key: 'stype', title: 'Type' },
    { key: 'silhouette', title: 'Silhouette' },
    { key: 'country', title: 'Country' },
    { key: 'carrier_descr', title: 'Operator' },
    { key: 'route', title: 'Route' },
    { key: 'first_seen', title: 'Start', numeric: true },
    { key: 'duration', title: 'Duration', sortable: false },
    { key: 'msgs', title: 'Msgs', numeric: true },
    { key: 'activity', title: '', sortable: false }
  ];
  var SORT_COLUMN_COOKIE = 'OVXSortFlightsColumn', SORT_ORDER_COOKIE = 'OVXSortFlightsOrder';
  var sort = { column: 'first_seen', order: 'desc' };

  function loadSort() {
    var col = Cookies.get(SORT_COLUMN_COOKIE), order = Cookies.get(SORT_ORDER_COOKIE);
    if (COLUMNS.some(function (c) { return c.key === col && c.sortable !== false; })) sort.column = col;
    if (order === 'asc' || order === 'desc') sort.order = order;
  }

  function saveSort() {
    Cookies.set(SORT_COLUMN_COOKIE, sort.column, { expires: 365, path: '/' });
    Cookies.set(SORT_ORDER_COOKIE, sort.order, { expires: 365, path: '/' });
  }

  function compareRecords(a, b) {
    var col = COLUMNS.filter(function (c) { return c.key === sort.column; })[0];
    var va = a[sort.column], vb = b[sort.column], r;
    if (col && col.numeric) {
      r = Number(va || 0) - Number(vb || 0);
    } else {
      va = present(va) ? String(va) : '';
      vb = present(vb) ? String(vb) : '';
      r = va < vb ? -1 : va > vb ? 1 : 0;
    }
    if (r === 0) r = String(a.regno || '') < String(b.regno || '') ? -1 : 1;
    return sort.order === 'asc' ? r : -r;
  }

  function activityIcon(lastSeen) {
    var idle = nowSeconds() - Number(lastSeen || 0);
    if (idle <= 300) return { src: '/img/ind-active.png', title: 'active' };
    if (idle <= 3600) return { src: '/img/ind-idle.png', title: 'idle' };
    return { src: '/img/ind-inactive.png', title: 'inactive' };
  }

  function textOrUnknown(v) { return present(v) ? String(v) : unknownIcon(); }

  // Fills or refreshes the cells of one row; cells whose content is unchanged are not touched.
  function updateRow(tr, rec, number) {
    var cells = tr.cells, now = nowSeconds();
    COLUMNS.forEach(function (col, i) {
      var td = cells[i], v = rec[col.key];
      switch (col.key) {
        case 'num': setCell(td, number, function () { return String(number); }); break;
        case 'flag':
          setCell(td, (rec.flag || '') + '|' + (rec.country || ''), function () {
            return present(rec.flag) ? img(rec.flag, rec.country, 'flag') : unknownIcon();
          });
          break;
        case 'silhouette':
          setCell(td, v || '', function () { return present(v) ? img(v, rec.stype || '', 'silhouette') : unknownIcon(); });
          break;
        case 'carrier_descr':
          setCell(td, (rec.operator_logo || '') + '|' + (v || ''), function () {
            if (present(rec.operator_logo)) return img(rec.operator_logo, v || '', 'logo');
            return textOrUnknown(v);
          });
          break;
        case 'first_seen': setCell(td, v, function () { return formatClock(Number(v)); }); break;
        case 'duration':
          var d = formatDuration(now - Number(rec.first_seen || now));
          setCell(td, d, function () { return d; });
          break;
        case 'activity':
          var a = activityIcon(rec.last_seen);
          setCell(td, a.src, function () { return img(a.src, a.title, 'indicator'); });
          break;
        default: setCell(td, v === undefined ? '' : v, function () { return textOrUnknown(v); });
      }
    });
  }

  // One aircraft table with its pager, shared by the Flights and Data tabs.
  function AircraftTable(tableId, pagerId, totalId, onRows) {
    this.table = document.getElementById(tableId);
    this.body = this.table.tBodies[0];
    this.pager = $('#' + pagerId);
    this.totalEl = $('#' + totalId);
    this.page = 0;
    this.pages = 0;
    this.rows = {};  // regno -> tr
    this.records = [];
    this.onRows = onRows;
    this.buildHead();
  }

  AircraftTable.prototype.buildHead = function () {
    var self = this, tr = this.table.tHead.rows[0];
    COLUMNS.forEach(function (col) {
      var th = el('th', col.sortable === false ? '' : 'sortable', col.title);
      th.setAttribute('data-column', col.key);
      if (col.sortable !== false) {
        th.appendChild(el('span', 'sort-mark'));
        th.addEventListener('click', function () {
          if (sort.column === col.key) {
            sort.order = sort.order === 'asc' ? 'desc' : 'asc';
          } else {
            sort.column = col.key;
            sort.order = col.numeric ? 'desc' : 'asc';
          }
          saveSort();
          allTables.forEach(function (t) { t.render(); });
        });
      }
      tr.appendChild(th);
    });
    this.markSort();
  };

  AircraftTable.prototype.markSort = function () {
    $(this.table.tHead).find('th').each(function () {
      var active = this.getAttribute('data-column') === sort.column;
      $(this).toggleClass('sorted', active);
      $(this).find('.sort-mark').text(active ? (sort.order === 'asc' ? ' ▲' : ' ▼') : '');
    });
  };

  AircraftTable.prototype.poll = function () {
    var self = this;
    return RpcCall('getAircrafts', { query: 'list', offset: self.page * PAGE_SIZE, count: PAGE_SIZE }, function (reply) {
      self.records = $.isArray(reply.data) ? reply.data : [];
      self.total = Number(reply.total || 0);
      self.render();
    });
  };

  AircraftTable.prototype.render = function () {
    var self = this, seen = {};
    var records = this.records.slice().sort(compareRecords);
    records.forEach(function (rec, index) {
      var key = rec.regno || '';
      seen[key] = true;
      var tr = self.rows[key];
      if (!tr) {
        tr = el('tr');
        tr.setAttribute('data-regno', key);
        for (var i = 0; i < COLUMNS.length; ++i) {
          var td = el('td', 'col-' + COLUMNS[i].key);
          tr.appendChild(td);
        }
        self.rows[key] = tr;
      }
      updateRow(tr, rec, self.page * PAGE_SIZE + index + 1);
      // Move only rows that are out of place.
      if (self.body.rows[index] !== tr) self.body.insertBefore(tr, self.body.rows[index] || null);
    });
    Object.keys(this.rows).forEach(function (key) {
      if (!seen[key]) {
        self.body.removeChild(self.rows[key]);
        delete self.rows[key];
      }
    });
    this.markSort();
    this.renderPager();
    this.totalEl.text(this.total || 0);
    if (this.onRows) this.onRows(records);
  };

  AircraftTable.prototype.renderPager = function () {
    var self = this, pages = Math.ceil((this.total || 0) / PAGE_SIZE);
    if (pages <= 1) {
      this.pager.prop('hidden', true);
      if (this.page !== 0 && pages <= 1) this.page = 0;
      return;
    }
    if (this.page >= pages) this.page = pages - 1;
    if (pages !== this.pages || this.pager.children().length !== pages) {
      this.pager.empty();
      for (var p = 0; p < pages; ++p) {
        (function (p) {
          var a = el('a', '', String(p + 1));
          a.href = '#';
          a.addEventListener('click', function (e) {
            e.preventDefault();
            self.page = p;
            self.renderPager();
            if (self.poller) self.poller.kick();
          });
          var li = el('li');
          li.appendChild(a);
          self.pager.append(li);
        })(p);
      }
    }
    this.pages = pages;
    this.pager.children().each(function (i) { $(this).toggleClass('active', i === self.page); });
    this.pager.prop('hidden', false);
  };

  var allTables = [];

  // ---------------------------------------------------------------- Data tab: selected aircraft

  var selected = {
    regno: null, timestamp: 0, count: 0, withText: 0, lastSeen: 0, airports: {}, info: null
  };
  var airportInfo = {};  // code -> reply data (or null while asked)

  function setInfoText(id, value) {
    var td = document.getElementById(id);
    setCell(td, present(value) ? String(value) : '', function () { return textOrUnknown(value); });
  }

  function describeAirport(span, code) {
    function apply(info) {
      if (!info) return;
      var parts = [info.name, info.location, info.country].filter(present);
      span.title = parts.join(', ') + (present(info.iata) ? ' (' + info.iata + ')' : '');
      var nameEl = span.querySelector('.airport-name');
      if (nameEl && present(info.name)) nameEl.textContent = ' ' + info.name;
    }
    if (airportInfo.hasOwnProperty(code)) { apply(airportInfo[code]); return; }
    if (!/^[A-Z0-9]{4}$/.test(code)) return;
    airportInfo[code] = null;
    RpcCall('getInfo', { api: 'airport', query: code }, function (reply) {
      airportInfo[code] = reply.data && typeof reply.data === 'object' ? reply.data : null;
      apply(airportInfo[code]);
    });
  }

  function showRoute(route) {
    var td = document.getElementById('ac-route');
    setCell(td, route || '', function () {
      if (!present(route)) return unknownIcon();
      var wrap = el('span', 'route');
      wrap.appendChild(img('/img/route.png', 'route', 'route-icon'));
      String(route).split('-').forEach(function (code, i) {
        code = code.trim();
        if (!code) return;
        if (i > 0) wrap.appendChild(el('span', 'route-sep', ' → '));
        var ap = el('span', 'airport');
        ap.appendChild(el('b', 'airport-code', code));
        ap.appendChild(el('span', 'airport-name', ''));
        wrap.appendChild(ap);
        describeAirport(ap, code);
      });
      return wrap;
    });
  }

  function showInfo(rec) {
    selected.info = rec;
    $('#ac-title').text(rec.regno || 'Aircraft');
    setInfoText('ac-regno', rec.regno);
    setInfoText('ac-flightid', rec.flightid);
    setInfoText('ac-icao-flightid', rec.icao_flightid);
    setInfoText('ac-modes', rec.modes);
    setCell(document.getElementById('ac-country'), (rec.country || '') + '|' + (rec.flag || ''), function () {
      if (!present(rec.country) && !present(rec.flag)) return unknownIcon();
      var s = el('span', '', (rec.country || '') + ' ');
      if (present(rec.flag)) s.appendChild(img(rec.flag, rec.country, 'flag'));
      return s;
    });
    setCell(document.getElementById('ac-ftype'), (rec.ftype || '') + '|' + (rec.silhouette || ''), function () {
      if (!present(rec.ftype) && !present(rec.silhouette)) return unknownIcon();
      var s = el('span', '', (rec.ftype || '') + ' ');
      if (present(rec.silhouette)) s.appendChild(img(rec.silhouette, rec.stype || '', 'silhouette'));
      return s;
    });
    setInfoText('ac-vendor', rec.vendor);
    setInfoText('ac-cn', rec.cn);
    setInfoText('ac-ybuilt', rec.ybuilt);
    setCell(document.getElementById('ac-operator'), (rec.carrier_descr || '') + '|' + (rec.operator_logo || ''), function () {
      if (!present(rec.carrier_descr) && !present(rec.operator_logo)) return unknownIcon();
      var s = el('span', '', (rec.carrier_descr || '') + ' ');
      if (present(rec.operator_logo)) s.appendChild(img(rec.operator_logo, rec.carrier_descr || '', 'logo'));
      return s;
    });
    showRoute(rec.route);
    var picture = document.getElementById('ac-picture');
    var url = pictureUrl(rec.regno);
    if (picture.getAttribute('src') !== url) {
      watchPicture(picture, rec.regno);
      picture.src = url;
    }
  }

  function selectAircraft(rec) {
    if (selected.regno === rec.regno) { showInfo(rec); return; }
    selected.regno = rec.regno;
    selected.timestamp = 0;
    selected.count = 0;
    selected.withText = 0;
    selected.lastSeen = 0;
    $('#ac-messages').empty();
    $('#ac-count-all').text(0);
    $('#ac-count-text').text(0);
    $('#data-table tbody tr').removeClass('info');
    $('#data-table tbody tr').filter(function () { return this.getAttribute('data-regno') === rec.regno; }).addClass('info');
    showInfo(rec);
    if (acMessagesPoller.running) { acMessagesPoller.stop(); acMessagesPoller.start(); }
    updateIdle();
  }

  function pollAircraftMessages() {
    if (!selected.regno) return null;
    var regno = selected.regno;
    return RpcCall('getAircraftMessages', { timestamp: selected.timestamp, addr: regno }, function (reply) {
      if (regno !== selected.regno) return;
      var list = $.isArray(reply.messages) ? reply.messages : [];
      var container = document.getElementById('ac-messages');
      list.forEach(function (m) {  // oldest first: each goes on top
        container.insertBefore(messageBlock(m, false), container.firstChild);
        selected.count += 1;
        if (present(m.text)) selected.withText += 1;
        selected.timestamp = Math.max(selected.timestamp, Number(m.timestamp));
        selected.lastSeen = Math.max(selected.lastSeen, Number(m.timestamp));
      });
      $('#ac-count-all').text(selected.count);
      $('#ac-count-text').text(selected.withText);
      updateIdle();
    });
  }

  function updateIdle() {
    var idleEl = $('#ac-idle');
    if (!selected.lastSeen) { idleEl.text('–').attr('class', 'idle-none'); return; }
    var idle = Math.max(0, nowSeconds() - selected.lastSeen);
    idleEl.text(formatDuration(idle));
    idleEl.attr('class', idle <= 300 ? 'idle-active' : idle <= 3600 ? 'idle-idle' : 'idle-inactive');
  }

  function applyShowEmpty() {
    $('#ac-messages').toggleClass('hide-empty', !$('#ac-show-empty').prop('checked'));
  }

  var acMessagesPoller = new Poller(AC_MESSAGES_PERIOD, polled(pollAircraftMessages));

  // ---------------------------------------------------------------- wiring

  function init() {
    loadSort();
    var flights = new AircraftTable('flights-table', 'flights-pager', 'flights-total');
    var data = new AircraftTable('data-table', 'data-pager', 'data-total', function (records) {
      if (!records.length) return;
      var current = records.filter(function (r) { return r.regno === selected.regno; })[0];
      if (!selected.regno) selectAircraft(records[0]);  // the first row on the first load
      else if (current) showInfo(current);
      $(data.body).find('tr').each(function () {
        $(this).toggleClass('info', this.getAttribute('data-regno') === selected.regno);
      });
    });
    allTables = [flights, data];
    data.body.addEventListener('click', function (e) {
      var tr = e.target.closest('tr');
      if (!tr) return;
      var regno = tr.getAttribute('data-regno');
      var rec = data.records.filter(function (r) { return r.regno === regno; })[0];
      if (rec) selectAircraft(rec);
    });

    flights.poller = tabs.flights = new Poller(AIRCRAFT_PERIOD, polled(function () { return flights.poll(); }));
    data.poller = new Poller(AIRCRAFT_PERIOD, polled(function () { return data.poll(); }));
    tabs.data = {
      start: function () { data.poller.start(); acMessagesPoller.start(); },
      stop: function () { data.poller.stop(); acMessagesPoller.stop(); }
    };

    $('#tabs a').on('click', function (e) {
      e.preventDefault();
      showTab(this.getAttribute('data-tab'));
    });
    $('#ac-show-empty').on('change', applyShowEmpty);
    applyShowEmpty();

    document.addEventListener('visibilitychange', function () {
      if (!activeTab) return;
      if (document.hidden) tabs[activeTab].stop(); else tabs[activeTab].start();
    });

    updateClocks();
    setInterval(function () {
      updateClocks();
      if (activeTab === 'data' && !document.hidden) updateIdle();
    }, 1000);

    RpcCall('getConfig', {}, function (reply) {
      config.vrsUrl = reply.vrsUrl || '';
      config.picturesUrl = reply.picturesUrl || '';
      config.localPicturesUrl = reply.localPicturesUrl || '';
      config.version = reply.version || '';
      $('#version').text(config.version);
    });

    showTab(Cookies.get('prevActiveTab') || 'log');
  }

  $(init);
})(jQuery);
