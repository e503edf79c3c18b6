// About.js: the About page of the selected device (about.html) and the primary-device choice.
//
// The page shows the device's name, manufacturer, product id, serial number, build code,
// firmware, battery, connections and whether it is the primary device, with its picture from the
// device table. A device shown with its partner (a Bluetooth headset and its adapter) gets a tab
// for each. Everything the device reports goes into the page as text.
(function (global) {
  'use strict';

  var pageScripts = global.pageScripts = global.pageScripts || {};
  var about = pageScripts.about = pageScripts.about || {};
  var $ = global.jQuery;

  var LOW_TALK_TIME_PERCENT = 25;
  var LOW_LEVEL_PERCENT = 1;
  var GENERIC_PICTURE = 'vlmdevice.png';
  var MAKER_SITE = 'exthttps://www.velmora.com/';

  // What the page shows now: the device, its blocks (one per tab) and their battery polls.
  var shown = { record: null, blocks: [], batteryHandlers: [], headset: null };

  function text(key, fallback) {
    return pageScripts.text(key, fallback);
  }

  function sameId(a, b) {
    return a !== undefined && a !== null && b !== undefined && b !== null && String(a) === String(b);
  }

  function isTrue(value) {
    return value === true || value === 'true';
  }

  function isSet(id) {
    return id !== undefined && id !== null && String(id) !== '0' && String(id) !== '';
  }

  // ---- what the page shows, worked out from the replies ----

  // "0x2a3" -> "02a3": the digits without "0x", four of them.
  about.formatProductId = function (pid) {
    var digits = String(pid === undefined || pid === null ? '' : pid).replace(/^0x/i, '');
    return digits.length === 3 ? '0' + digits : digits;
  };

  about.hasHeadset = function (record) {
    return !!record && (!!record.headsetName || isSet(record.childDevice) || isSet(record.parentDevice));
  };

  // Lines of a two-part fact (serial number, build code): both parts with their suffix keys, or
  // the one there is.
  about.pairLines = function (main, headset) {
    var hasMain = main !== undefined && main !== null && String(main) !== '';
    var hasHeadset = headset !== undefined && headset !== null && String(headset) !== '';
    if (hasMain && hasHeadset) {
      return [{ value: String(main), suffixKey: 'BaseSerial' }, { value: String(headset), suffixKey: 'HeadsetSerial' }];
    }
    if (hasMain) {
      return [{ value: String(main) }];
    }
    if (hasHeadset) {
      return [{ value: String(headset) }];
    }
    return [];
  };

  // The battery row for one devices/battery reply: { shown, label (key), bar, width, text,
  // level ("alert" or "success"), stopPoll }.
  about.batteryView = function (reply, record) {
    reply = reply || {};
    switch (reply.status) {
      case 'success':
        break;
      case 'unknown':
        return { shown: true, label: 'datalabel-battery-BatteryLevel', bar: false,
          text: text('data-battery-talktime-Unavailable') };
      case 'nodevice':
        return { shown: false, stopPoll: true };
      default:
        return { shown: false };
    }
    if (reply.fromInfo) {
      var percent = Number(reply.batteryPercent) || 0;
      return {
        shown: true,
        label: 'datalabel-battery-talktime',
        bar: true,
        width: percent,
        text: String(reply.talkTimeH) + text('hourLabel') + ' ' + String(reply.talkTimeMin) + text('minuteLabel'),
        level: percent < LOW_TALK_TIME_PERCENT ? 'alert' : 'success'
      };
    }
    var withHeadset = about.hasHeadset(record) || isTrue(record && record.isCorded);
    if (!withHeadset && !Number(reply.batteryLevel)) {
      return { shown: false };
    }
    var specific = Number(reply.batteryLevelSpecific) || 0;
    return {
      shown: true,
      label: withHeadset ? 'datalabel-battery-BatteryLevel' : 'datalabel-battery-talktime',
      bar: true,
      width: specific,
      text: specific + '%',
      level: specific < LOW_LEVEL_PERCENT ? 'alert' : 'success'
    };
  };

  function canBePrimary(record) {
    return !!record && isTrue(record.canactivate);
  }

  // How many devices can be primary: the selected one and the listed ones that can.
  about.primaryCount = function (selected, listed, isMassDfu) {
    if (isMassDfu) {
      return 0;
    }
    return [selected].concat(listed || []).filter(canBePrimary).length;
  };

  // The primary-device row: { shown, value ("yes", "no", "na"), edit }.
  about.primaryRow = function (selected, count, isMassDfu) {
    if (!selected || isMassDfu || count <= 1) {
      return { shown: false };
    }
    if (isTrue(selected.active)) {
      return { shown: true, value: 'yes', edit: true };
    }
    if (canBePrimary(selected)) {
      return { shown: true, value: 'no', edit: true };
    }
    return { shown: true, value: 'na', edit: false };
  };

  // ---- filling a block ----

  function setLines(cell, lines) {
    cell.empty();
    lines.forEach(function (line, index) {
      if (index > 0) {
        cell.append('<br>');
      }
      cell.append(global.document.createTextNode(line.value + (line.suffixKey ? text(line.suffixKey) : '')));
    });
  }

  function deviceName(id) {
    var selected = pageScripts.selectedDevice();
    if (selected && sameId(selected.id, id)) {
      return selected.productname;
    }
    var listed = pageScripts.listedDevices().filter(function (record) {
      return sameId(record.id, id);
    })[0];
    if (listed) {
      return listed.productname;
    }
    var record = TrilloAPI.devices.getdevice({ id: id });
    return record && !record.invalid ? record.productname : '';
  }

  function deviceLink(id) {
    return $('<a href="#" class="connection-device"></a>').text(deviceName(id) || '').on('click', function (event) {
      event.preventDefault();
      pageScripts.callHook('devices.selectById', id, true);
    });
  }

  function fillFirmware(block, versions) {
    versions = versions && typeof versions === 'object' ? versions : {};
    var names = Object.keys(versions);
    var summary = block.find('.firmware-summary');
    var listElement = block.find('.firmware-list').empty().addClass('hidden');
    var view = block.find('.firmware-view');
    var hide = block.find('.firmware-hide').addClass('hidden');
    if (names.length > 1) {
      summary.text(text('all-components') + ' |');
      view.removeClass('hidden');
      var strings = global.EngineAPI.localization;
      strings.versionLines(versions).forEach(function (line) {
        listElement.append($('<li></li>').text(line));
      });
    } else {
      summary.text(names.length === 1 ? 'v.' + String(versions[names[0]]) : '');
      view.addClass('hidden');
    }
  }

  function fillUpdateMark(block, record) {
    var update = TrilloAPI.updates.getupdate({ pid: record.pid });
    var valid = !!update && !!update.id && isTrue(update.isUpdateValid);
    block.find('.update-mark').toggleClass('hidden', !valid);
  }

  function fillMobile(block, record) {
    var line = block.find('.connection-mobile');
    var has = record && Object.prototype.hasOwnProperty.call(record, 'mobileConnected');
    line.toggleClass('hidden', !has);
    if (has) {
      var connected = isTrue(record.mobileConnected);
      line.find('.connection-state').attr('class', 'connection-state ' + (connected ? 'icon-check' : 'icon-close'))
        .attr('title', connected ? text('datalabel-connected') : '');
    }
  }

  function fillConference(block, record) {
    var line = block.find('.connection-conference');
    var withHTop = TrilloAPI.devices.isDeviceWithHTop({ pid: record.pid });
    var hTop = !!withHTop && isTrue(withHTop.value);
    var conference = Object.prototype.hasOwnProperty.call(record, 'headsetsInConference');
    if (!hTop && !conference) {
      line.addClass('hidden');
      return;
    }
    var connected;
    if (hTop) {
      var state = TrilloAPI.devices.htopstate({ activeHeadset: record.id });
      connected = !!state && state.hTopAttached === 'true';
    } else {
      connected = !!record.headsetName;
    }
    line.removeClass('hidden');
    line.find('.conference-headset').text(record.headsetName || '');
    line.find('.connection-state').attr('class', 'connection-state ' + (connected ? 'icon-check' : 'icon-close'));
    line.find('.conference-count-line').toggleClass('hidden', !conference);
    line.find('.conference-count').text(conference ? String(Number(record.headsetsInConference) || 0) : '');
  }

  function fillConnections(block, record) {
    var first = block.find('.connection-first').empty();
    var second = block.find('.connection-second').empty().addClass('hidden');
    if (!isSet(record.parentDevice)) {
      first.append($('<span class="icon-computer"></span>'), ' ', $('<span></span>').text(text('label-pc')));
      if (isSet(record.childDevice)) {
        second.removeClass('hidden').append($('<span class="icon-headset"></span>'), ' ', deviceLink(record.childDevice));
      }
    } else {
      first.append($('<span class="icon-usb"></span>'), ' ', deviceLink(record.parentDevice));
    }
    fillMobile(block, record);
    fillConference(block, record);
  }

  function fillLinks(block, record) {
    var model = encodeURIComponent(String(record.name || record.productname || ''));
    block.find('.overview-link').attr('href', MAKER_SITE + 'products/' + model);
    block.find('.manual-link').attr('href', MAKER_SITE + 'support/documentation/' + model);
  }

  // Adapters carry their headset's serial number and build code, which the headset's own tab
  // shows: the adapter's page leaves them out.
  var ADAPTER_MODEL_TESTS = ['isBluetoothAdapter', 'isUsbCAdapter'];

  function isAdapter(record) {
    return ADAPTER_MODEL_TESTS.some(function (name) {
      var reply = TrilloAPI.devices.modelTest(name, record.pid);
      return !!reply && isTrue(reply.value);
    });
  }

  function fillBlock(block, record) {
    var picture = record.image || GENERIC_PICTURE;
    var adapter = isAdapter(record);
    block.data('device', record);
    block.find('.device-picture').attr('src', '../img/devices/' + encodeURIComponent(picture));
    block.find('.about-device-name').text(record.productname || '');
    block.find('.value-manufacturer').text(record.manufacturer || '');
    block.find('.value-pid').text(about.formatProductId(record.pid));

    var serials = about.pairLines(record.serialnumber, adapter ? '' : record.serialnumber_headset);
    setLines(block.find('.value-serial'), serials.length ? serials :
      [{ value: text('data-battery-talktime-Unavailable') }]);
    var builds = about.pairLines(record.buildCode, adapter ? '' : record.buildCodeHeadset);
    setLines(block.find('.value-buildcode'), builds);
    block.find('.row-buildcode').toggleClass('hidden', builds.length === 0);

    fillFirmware(block, record.hidversion);
    fillUpdateMark(block, record);
    fillConnections(block, record);
    fillLinks(block, record);
  }

  // ---- battery ----

  function showBattery(block, record, reply, handler) {
    if (pageScripts.state.isMassDfu) {
      return;
    }
    var view = about.batteryView(reply, record);
    if (view.stopPoll) {
      TrilloAPI.devices.removeEventListener(handler);
    }
    var row = block.find('.row-battery').toggleClass('hidden', !view.shown);
    if (!view.shown) {
      return;
    }
    row.find('.battery-label').text(text(view.label));
    var bar = row.find('.battery-bar').toggleClass('hidden', !view.bar);
    if (view.bar) {
      bar.removeClass('alert success').addClass(view.level);
      bar.find('.meter').css('width', Math.max(0, Math.min(100, view.width)) + '%');
    }
    row.find('.battery-text').text(view.text || '');
  }

  function stopBattery() {
    shown.batteryHandlers.forEach(function (handler) {
      TrilloAPI.devices.removeEventListener(handler);
    });
    shown.batteryHandlers = [];
  }

  function startBattery(block, record) {
    if (pageScripts.state.isMassDfu) {
      block.find('.row-battery').addClass('hidden');
      return;
    }
    var handler = function (reply) {
      showBattery(block, record, reply, handler);
    };
    shown.batteryHandlers.push(handler);
    TrilloAPI.devices.addEventListener('battery', handler, record.id);
    handler(TrilloAPI.devices.battery({ id: record.id }));
  }

  // ---- tabs ----

  function partnerOf(record) {
    var partnerId = isSet(record.parentDevice) ? record.parentDevice : record.childDevice;
    if (!isSet(partnerId)) {
      return null;
    }
    var tabView = TrilloAPI.devices.isdevicefortabview({ pid: record.pid });
    if (!tabView || !isTrue(tabView.value)) {
      return null;
    }
    var partner = TrilloAPI.devices.getdevice({ id: partnerId });
    if (!partner || partner.invalid || partner.id === undefined) {
      return null;
    }
    return pageScripts.devices.localize(partner);
  }

  function showTab(index) {
    var page = $('#page-aboutLink');
    page.find('.about-tabs > li').each(function (at) {
      $(this).toggleClass('active', at === index);
    });
    page.find('.about-device').each(function (at) {
      $(this).toggle(at === index);
    });
  }

  // The blocks of the page: one, or a tab each for the headset and its adapter.
  function layOut(record) {
    var page = $('#page-aboutLink');
    var template = page.find('.about-device').first();
    page.find('.about-device').slice(1).remove();
    var tabs = page.find('.about-tabs').empty().addClass('hidden');
    var partner = partnerOf(record);
    if (!partner) {
      template.show();
      return [{ block: template, record: record }];
    }
    var headsetFirst = isSet(record.parentDevice) ? [record, partner] : [partner, record];
    var copy = template.clone(true).insertAfter(template);
    var laid = [{ block: template, record: headsetFirst[0] }, { block: copy, record: headsetFirst[1] }];
    laid.forEach(function (entry, index) {
      $('<li class="about-tab"></li>').append($('<a href="#"></a>').text(entry.record.productname || '')
        .on('click', function (event) {
          event.preventDefault();
          showTab(index);
        })).appendTo(tabs);
    });
    tabs.removeClass('hidden');
    showTab(sameId(headsetFirst[0].id, record.id) ? 0 : 1);
    return laid;
  }

  function blockOf(id) {
    for (var i = 0; i < shown.blocks.length; i++) {
      if (sameId(shown.blocks[i].record.id, id)) {
        return shown.blocks[i].block;
      }
    }
    return null;
  }

  function headsetState(record) {
    var headset = TrilloAPI.devices.getheadset({ id: record.id });
    return { name: headset && headset.name, count: headset && headset.headsetsInConference };
  }

  // Shows the record (fetched just now) on the page.
  function render(record) {
    stopBattery();
    shown.record = record;
    shown.blocks = layOut(record);
    shown.blocks.forEach(function (entry) {
      fillBlock(entry.block, entry.record);
      startBattery(entry.block, entry.record);
    });
    about.refreshPrimaryRow();
    pageScripts.zebraRows('about-table', 'tr.about-row');
  }

  function stillSelected(record) {
    var selected = pageScripts.selectedDevice();
    return !!record && !record.invalid && !!selected && sameId(selected.id, record.id);
  }

  function onHeadsetStateChanged(device) {
    TrilloAPI.devices.getdevice({ id: device.id }, function (record) {
      if (!stillSelected(record) || !shown.record) {
        return;
      }
      pageScripts.devices.localize(record);
      pageScripts.devices.updateSelected(record);
      var state = headsetState(record);
      var before = shown.headset || {};
      if (state.name !== before.name || state.count !== before.count) {
        shown.headset = state;
        pageScripts.devices.refreshHeadsetNames();
        pageScripts.callHook('createMenuItems_settings');
      }
      // Filled again with fresh battery polls: a corded device's battery keeps being followed too.
      render(record);
    }, null, true);
  }

  function onFirmwareVersionChanged(device) {
    TrilloAPI.devices.getdevice({ id: device.id }, function (record) {
      if (!stillSelected(record)) {
        return;
      }
      var versions = TrilloAPI.devices.getfirmwareversions({ id: record.id });
      var block = blockOf(record.id);
      if (block) {
        fillFirmware(block, versions);
        fillUpdateMark(block, record);
      }
    }, null, true);
  }

  // The About page's loader.
  pageScripts.aboutLoaded = function (device, load) {
    if (!load) {
      stopBattery();
      shown.record = null;
      shown.blocks = [];
      return;
    }
    if (!device) {
      return;
    }
    var record = TrilloAPI.devices.getdevice({ id: device.id });
    if (!record || record.invalid || record.id === undefined) {
      return;
    }
    pageScripts.devices.localize(record);
    shown.headset = headsetState(record);
    render(record);
    TrilloAPI.Changes.registerForHeadsetStateChangedEvent(onHeadsetStateChanged, record);
    TrilloAPI.Changes.registerForFirmwareVersionChangedEvent(onFirmwareVersionChanged, record);
    pageScripts.devices.refreshHeadsetNames();
  };

  // ---- refreshes asked for by the shell ----

  about.refreshMobileLine = function () {
    if (!shown.record) {
      return;
    }
    shown.blocks.forEach(function (entry) {
      var record = TrilloAPI.devices.getdevice({ id: entry.record.id });
      if (record && !record.invalid) {
        fillMobile(entry.block, record);
      }
    });
  };

  // The orange mark beside the firmware, after the list of updates changed.
  about.refreshUpdateMark = function () {
    shown.blocks.forEach(function (entry) {
      fillUpdateMark(entry.block, entry.record);
    });
  };

  about.refreshPrimaryRow = function () {
    var selected = pageScripts.selectedDevice();
    var isMassDfu = pageScripts.state.isMassDfu;
    var count = about.primaryCount(selected, pageScripts.listedDevices(), isMassDfu);
    var view = about.primaryRow(selected, count, isMassDfu);
    var block = selected ? blockOf(selected.id) : null;
    if (!block) {
      return;
    }
    var row = block.find('.row-primary').toggleClass('hidden', !view.shown);
    if (view.shown) {
      row.find('.primary-value').text(text('datalabel-primary-' + view.value));
      row.find('.primary-edit').toggleClass('hidden', !view.edit);
    }
  };

  // ---- choosing the primary device ----

  // The devices that can be primary, named by product name and the attached headset's name.
  about.primaryChoices = function () {
    var candidates = [pageScripts.selectedDevice()].concat(pageScripts.listedDevices()).filter(canBePrimary);
    var choices = candidates.map(function (record) {
      var headset = pageScripts.devices.headsetName(record);
      var label = String(record.productname || '');
      if (headset && headset !== label) {
        label += ' (' + headset + ')';
      }
      return { id: record.id, label: label, active: isTrue(record.active) };
    });
    choices.sort(function (a, b) {
      return pageScripts.devices.compareNames(a.label, b.label);
    });
    return choices;
  };

  function openPrimaryChooser() {
    var listElement = $('#primaryDeviceChoices').empty();
    about.primaryChoices().forEach(function (choice, index) {
      var input = $('<input type="radio" name="primaryDevice">').attr('id', 'primaryChoice' + index)
        .val(String(choice.id)).prop('checked', choice.active);
      var label = $('<label></label>').attr('for', 'primaryChoice' + index).text(choice.label);
      listElement.append($('<li></li>').append(input, ' ', label));
    });
    pageScripts.openDialog('selectPrimaryDevice');
  }

  function confirmPrimary() {
    var chosen = $('#primaryDeviceChoices input[name="primaryDevice"]:checked').val();
    pageScripts.closeDialog('selectPrimaryDevice', function () {
      if (chosen !== undefined) {
        TrilloAPI.devices.setactive({ id: chosen });
      }
      pageScripts.callHook('devices.refreshPrimary');
    });
  }

  $(function () {
    $(global.document).on('click', '#page-aboutLink .primary-edit', function (event) {
      event.preventDefault();
      openPrimaryChooser();
    });
    $(global.document).on('click', '#buttonMakePrimaryOk', function (event) {
      event.preventDefault();
      confirmPrimary();
    });
    $(global.document).on('click', '#page-aboutLink .firmware-view, #page-aboutLink .firmware-hide', function (event) {
      event.preventDefault();
      var cell = $(this).closest('.value-firmware');
      var open = $(this).hasClass('firmware-view');
      cell.find('.firmware-list').toggleClass('hidden', !open);
      cell.find('.firmware-view').toggleClass('hidden', open);
      cell.find('.firmware-hide').toggleClass('hidden', !open);
    });
  });
}(this));
