// The helper functions every proxy auto-configuration script may call,
// written for this project in JavaScript. dnsResolve, myIpAddress and
// __pacNow (the clock) are supplied by the engine (PacScript.cpp).
#include "services/upstream/PacScript.hpp"

namespace orlinth {

// Supplies, as one piece of JavaScript text, the host, network, pattern and calendar tests that
// configuration scripts call. PacScript::start evaluates it before the user's script, so a script
// that defines a function of the same name replaces the helper. The calendar functions first strip
// a trailing "GMT" through __pacArguments, which decides between UTC and local fields, and then
// read the clock through __pacNow. Arguments the calendar functions cannot interpret give false
// instead of an exception. The text must not contain the raw string's closing delimiter, and
// backslashes in it reach the engine exactly as written.
std::string_view PacScript::helperSource() {
    // Ranges may wrap. weekdayRange('FRI', 'MON') compares 5 and 1, so it matches days 5, 6, 0 and
    // 1. dateRange weighs a zero-based month by 100 and a day by 1, so days cannot spill into
    // months: 20 DEC to 5 JAN becomes 1120 to 5, which 28 December (1128) and 3 January (3) both
    // meet. timeRange(22, 6) becomes 79200 to 21600 seconds; 23:30 (84600) matches, 06:00 (21600)
    // does not. shExpMatch escapes regular expression characters and anchors both ends, so "*.js"
    // becomes "^.*\.js$". isInNet looks a host up only when it is not already a dotted IPv4
    // address.
    return R"JS(
function isPlainHostName(host) {
    return String(host).indexOf('.') < 0 && String(host).indexOf(':') < 0;
}

function dnsDomainIs(host, domain) {
    host = String(host);
    domain = String(domain);
    return host.length >= domain.length && host.substring(host.length - domain.length) === domain;
}

function localHostOrDomainIs(host, hostdom) {
    host = String(host);
    hostdom = String(hostdom);
    if (host === hostdom) return true;
    return host.indexOf('.') < 0 && hostdom.indexOf(host + '.') === 0;
}

function __pacIPv4(text) {
    var parts = String(text).split('.');
    if (parts.length !== 4) return null;
    var value = 0;
    for (var i = 0; i < 4; i++) {
        if (!/^[0-9]{1,3}$/.test(parts[i])) return null;
        var part = parseInt(parts[i], 10);
        if (part > 255) return null;
        value = value * 256 + part;
    }
    return value;
}

function isResolvable(host) {
    return dnsResolve(host) !== null;
}

function isInNet(host, pattern, mask) {
    var address = __pacIPv4(host);
    if (address === null) {
        var resolved = dnsResolve(host);
        if (resolved === null) return false;
        address = __pacIPv4(resolved);
    }
    var network = __pacIPv4(pattern);
    var bits = __pacIPv4(mask);
    if (address === null || network === null || bits === null) return false;
    return ((address & bits) >>> 0) === ((network & bits) >>> 0);
}

function dnsDomainLevels(host) {
    return String(host).split('.').length - 1;
}

function shExpMatch(text, pattern) {
    var source = '';
    pattern = String(pattern);
    for (var i = 0; i < pattern.length; i++) {
        var c = pattern.charAt(i);
        if (c === '*') source += '.*';
        else if (c === '?') source += '.';
        else if ('\\^$.|+()[]{}/'.indexOf(c) >= 0) source += '\\' + c;
        else source += c;
    }
    return new RegExp('^' + source + '$').test(String(text));
}

var __pacDays = ['SUN', 'MON', 'TUE', 'WED', 'THU', 'FRI', 'SAT'];
var __pacMonths = ['JAN', 'FEB', 'MAR', 'APR', 'MAY', 'JUN', 'JUL', 'AUG', 'SEP', 'OCT', 'NOV', 'DEC'];

// The arguments without a final "GMT", and whether it was there.
function __pacArguments(list) {
    var values = Array.prototype.slice.call(list);
    var gmt = values.length > 0 && values[values.length - 1] === 'GMT';
    if (gmt) values.pop();
    return { values: values, gmt: gmt };
}

// Inside [low, high], or outside (high, low) when the range wraps around.
function __pacInRange(value, low, high) {
    return low <= high ? (low <= value && value <= high) : (value >= low || value <= high);
}

function weekdayRange() {
    var args = __pacArguments(arguments);
    var now = __pacNow();
    var today = args.gmt ? now.getUTCDay() : now.getDay();
    var first = __pacDays.indexOf(String(args.values[0]));
    if (first < 0) return false;
    if (args.values.length < 2) return today === first;
    var last = __pacDays.indexOf(String(args.values[1]));
    if (last < 0) return false;
    return __pacInRange(today, first, last);
}

// Each argument is a day (1-31), a month name or a year (four digits); one
// argument names a single value, two, four or six give the start and the end
// of a range of the same kinds.
function dateRange() {
    var args = __pacArguments(arguments);
    var now = __pacNow();
    var current = {
        day: args.gmt ? now.getUTCDate() : now.getDate(),
        month: args.gmt ? now.getUTCMonth() : now.getMonth(),
        year: args.gmt ? now.getUTCFullYear() : now.getFullYear()
    };
    function parse(value) {
        var month = __pacMonths.indexOf(String(value));
        if (month >= 0) return { kind: 'month', value: month };
        var number = Number(value);
        if (isNaN(number) || number < 1) return null;
        return number > 31 ? { kind: 'year', value: number } : { kind: 'day', value: number };
    }
    var parsed = [];
    for (var i = 0; i < args.values.length; i++) {
        var item = parse(args.values[i]);
        if (item === null) return false;
        parsed.push(item);
    }
    var weight = { year: 10000, month: 100, day: 1 };
    function key(items, useCurrent) {
        var total = 0;
        for (var j = 0; j < items.length; j++)
            total += (useCurrent ? current[items[j].kind] : items[j].value) * weight[items[j].kind];
        return total;
    }
    if (parsed.length === 1) return current[parsed[0].kind] === parsed[0].value;
    if (parsed.length !== 2 && parsed.length !== 4 && parsed.length !== 6) return false;
    var half = parsed.length / 2;
    var start = parsed.slice(0, half);
    var end = parsed.slice(half);
    for (var k = 0; k < half; k++)
        if (start[k].kind !== end[k].kind) return false;
    var hasYear = false;
    for (var m = 0; m < half; m++)
        if (start[m].kind === 'year') hasYear = true;
    var value = key(start, true);
    var low = key(start, false);
    var high = key(end, false);
    // A range with a year cannot wrap around.
    if (hasYear) return low <= value && value <= high;
    return __pacInRange(value, low, high);
}

// timeRange(hour), timeRange(hour1, hour2), timeRange(h1, m1, h2, m2),
// timeRange(h1, m1, s1, h2, m2, s2): the start counts, the end does not.
function timeRange() {
    var args = __pacArguments(arguments);
    var now = __pacNow();
    var hour = args.gmt ? now.getUTCHours() : now.getHours();
    var minute = args.gmt ? now.getUTCMinutes() : now.getMinutes();
    var second = args.gmt ? now.getUTCSeconds() : now.getSeconds();
    var v = [];
    for (var i = 0; i < args.values.length; i++) {
        var number = Number(args.values[i]);
        if (isNaN(number)) return false;
        v.push(number);
    }
    if (v.length === 1) return hour === v[0];
    var start, end;
    if (v.length === 2) { start = v[0] * 3600; end = v[1] * 3600; }
    else if (v.length === 4) { start = v[0] * 3600 + v[1] * 60; end = v[2] * 3600 + v[3] * 60; }
    else if (v.length === 6) { start = v[0] * 3600 + v[1] * 60 + v[2]; end = v[3] * 3600 + v[4] * 60 + v[5]; }
    else return false;
    var value = hour * 3600 + minute * 60 + second;
    if (start <= end) return start <= value && value < end;
    return value >= start || value < end;
}
)JS";
}

}  // namespace orlinth
