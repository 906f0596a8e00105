// SPDX-License-Identifier: MIT
// A USB serial adapter for the page, in place of navigator.usb: one chip of
// each family the page drives, answering its control requests and bulk
// transfers as the chip's interface description states them, with the
// virtual device (`velmo peer`) behind it through the harness's bridge. The
// page has no Web Serial here, so it must take the adapter through WebUSB.
//
// The adapter sits on a line that runs at 9600 baud, 8 data bits, no parity,
// 2 stop bits: a request that sets the line otherwise is refused (stalled),
// and a bulk transfer before the line is set is refused too; each refusal is
// kept in the page's __usbProblems for the test to see.
import { Bridge, countCoverage } from "./harness.mjs";

export const CHIPS = ["CDC-ACM", "FTDI", "CP210x", "CH34x"];

// Runs in the page before its own scripts. `family` is one of CHIPS. The test
// steers the adapter through the page's globals: __usbStall (the name of a
// control request the chip stalls, or "bulk in" or "bulk out" for a bulk
// endpoint), __usbFail (the name of a control request whose transfer fails,
// as it does when the cable goes at that moment), __usbClaimed (the adapter's
// interfaces are held by a driver of the system, so that claiming one
// fails), __usbUnplug() (the cable is pulled); __usbProblems and __usbCounts
// are what the adapter saw.
function installTestUsb(family) {
    const WANTED = { baudRate: 9600, dataBits: 8, stopBits: 2, parity: "none", flow: "none" };
    const TOLERANCE = 0.01;
    const problems = [];
    const counts = { statusOnly: 0, manyPackets: 0 };
    globalThis.__usbProblems = problems;
    globalThis.__usbCounts = counts;
    globalThis.__usbStall = "";
    globalThis.__usbFail = "";
    globalThis.__usbClaimed = false;

    const endpoint = (endpointNumber, direction, type, packetSize) => ({
        endpointNumber,
        direction,
        type,
        packetSize,
    });
    const usbInterface = (interfaceNumber, interfaceClass, interfaceSubclass, endpoints) => {
        const alternate = {
            alternateSetting: 0,
            interfaceClass,
            interfaceSubclass,
            interfaceProtocol: 0,
            endpoints,
        };
        return { interfaceNumber, alternate, alternates: [alternate], claimed: false };
    };
    const u32 = (bytes, at) =>
        (bytes[at] | (bytes[at + 1] << 8) | (bytes[at + 2] << 16) | (bytes[at + 3] << 24)) >>> 0;
    const near = (baud) => Math.abs(baud - WANTED.baudRate) <= WANTED.baudRate * TOLERANCE;

    // The line as the chip has been told it; null where it has not.
    let line = {};
    const unset = () => ({
        baudRate: null,
        dataBits: null,
        stopBits: null,
        parity: null,
        flow: null,
    });

    // Takes settings a request gave; refuses (false) one the line does not run at.
    function setLine(request, settings) {
        for (const [key, value] of Object.entries(settings)) {
            const right = key === "baudRate" ? near(value) : value === WANTED[key];
            if (!right) {
                problems.push(`${request} set ${key} to ${value}`);
                return false;
            }
            line[key] = value;
        }
        return true;
    }

    // ---- The chips --------------------------------------------------------------

    // Each: ids, interfaces, bulk endpoints, its control requests (name →
    // handler of (setup, bytes) returning true, false for a stall, or the
    // bytes of an IN request), and how its bulk-in packets are made.
    const plain = (data, size) => data.splice(0, size);
    // Code → stop bits and code → parity, as CDC-ACM, FTDI and CP210x number them.
    const STOP_BITS = [1, 1.5, 2];
    const PARITIES = ["none", "odd", "even", "mark", "space"];

    const cdcAcm = {
        vendorId: 0x0483,
        productId: 0x5740,
        interfaces: [
            usbInterface(0, 0x02, 0x02, [endpoint(1, "in", "interrupt", 8)]),
            usbInterface(1, 0x0a, 0x00, [
                endpoint(2, "in", "bulk", 64),
                endpoint(2, "out", "bulk", 64),
            ]),
        ],
        bulk: { in: 2, out: 2, interface: 1 },
        requestType: "class",
        recipient: "interface",
        known: (setup) => setup.index === 0,
        requests: {
            // dwDTERate, bCharFormat (0: 1 stop bit, 1: 1.5, 2: 2), bParityType, bDataBits.
            0x20: [
                "SET_LINE_CODING",
                (setup, b) =>
                    b.length === 7 &&
                    setLine("SET_LINE_CODING", {
                        baudRate: u32(b, 0),
                        stopBits: STOP_BITS[b[4]],
                        parity: PARITIES[b[5]],
                        dataBits: b[6],
                        flow: "none",
                    }),
            ],
            0x22: ["SET_CONTROL_LINE_STATE", () => true],
        },
        packets: plain,
        ready: () => true,
    };

    // FTDI: the divisor of the 3 MHz clock, 14 bits whole and 3 bits of
    // eighths (wValue's bits 14-15, then wIndex's bit 0).
    const FTDI_EIGHTHS = [0, 4, 2, 1, 3, 5, 6, 7]; // code → eighths
    const FTDI_PACKET = 64;
    const FTDI_STATUS = [0x01, 0x60];
    const ftdiBaud = (value, index) => {
        const whole = value & 0x3fff;
        const code = (value >> 14) | ((index & 0x1) << 2);
        const divisor = whole + FTDI_EIGHTHS[code] / 8;
        if (whole === 0) return 3_000_000;
        if (whole === 1 && code === 0) return 2_000_000;
        return 3_000_000 / divisor;
    };
    const ftdi = {
        vendorId: 0x0403,
        productId: 0x6001,
        interfaces: [
            usbInterface(0, 0xff, 0xff, [
                endpoint(1, "in", "bulk", FTDI_PACKET),
                endpoint(2, "out", "bulk", FTDI_PACKET),
            ]),
        ],
        bulk: { in: 1, out: 2, interface: 0 },
        requestType: "vendor",
        recipient: "device",
        known: (setup) => (setup.index & 0xff) <= 1,
        requests: {
            0x00: [
                "reset",
                (setup) => {
                    if (setup.value === 0) line = unset();
                    return setup.value <= 2;
                },
            ],
            0x01: ["MODEM_CTRL", () => true],
            0x02: [
                "SET_FLOW_CTRL",
                (setup) =>
                    setLine("SET_FLOW_CTRL", {
                        flow: { 0: "none", 1: "rts-cts", 2: "dtr-dsr", 4: "xon-xoff" }[
                            setup.index >> 8
                        ],
                    }),
            ],
            0x03: [
                "SET_BAUD_RATE",
                (setup) =>
                    setLine("SET_BAUD_RATE", { baudRate: ftdiBaud(setup.value, setup.index) }),
            ],
            // Bits 0-7 data bits, 8-10 parity, 11-13 stop bits (0: 1, 1: 1.5, 2: 2), 14 break.
            0x04: [
                "SET_DATA",
                (setup) =>
                    setLine("SET_DATA", {
                        dataBits: setup.value & 0xff,
                        parity: PARITIES[(setup.value >> 8) & 0x7],
                        stopBits: STOP_BITS[(setup.value >> 11) & 0x7],
                    }),
            ],
            0x09: ["SET_LATENCY_TIMER", () => true],
        },
        // Every packet starts with the modem status and the line status; a
        // transfer is full packets until a short one; with nothing to send the
        // chip still sends its status once the latency timer runs out.
        packets(data, size) {
            const out = [];
            let packets = 0;
            while (out.length + FTDI_PACKET <= size) {
                const chunk = data.splice(0, FTDI_PACKET - FTDI_STATUS.length);
                out.push(...FTDI_STATUS, ...chunk);
                packets++;
                if (chunk.length === 0) counts.statusOnly++;
                if (chunk.length < FTDI_PACKET - FTDI_STATUS.length) break;
            }
            if (packets > 1) counts.manyPackets++;
            return out;
        },
        statusEveryMs: 16,
        ready: () => true,
    };

    let cp210xEnabled = false;
    const cp210x = {
        vendorId: 0x10c4,
        productId: 0xea60,
        interfaces: [
            usbInterface(0, 0xff, 0x00, [
                endpoint(1, "in", "bulk", 64),
                endpoint(1, "out", "bulk", 64),
            ]),
        ],
        bulk: { in: 1, out: 1, interface: 0 },
        requestType: "vendor",
        recipient: "interface",
        // Every request but IFC_ENABLE needs the interface enabled.
        known: (setup) => setup.index === 0 && (setup.request === 0x00 || cp210xEnabled),
        requests: {
            0x00: [
                "IFC_ENABLE",
                (setup) => {
                    cp210xEnabled = setup.value === 1;
                    return setup.value <= 1;
                },
            ],
            // Bits 0-3 stop bits (0: 1, 1: 1.5, 2: 2), 4-7 parity, 8-15 data bits.
            0x03: [
                "SET_LINE_CTL",
                (setup) =>
                    setLine("SET_LINE_CTL", {
                        stopBits: STOP_BITS[setup.value & 0xf],
                        parity: PARITIES[(setup.value >> 4) & 0xf],
                        dataBits: setup.value >> 8,
                    }),
            ],
            0x07: ["SET_MHS", () => true],
            0x12: ["PURGE", () => true],
            // ulControlHandshake: bits 3-5 CTS, DSR, DCD handshake; ulFlowReplace:
            // bits 0-1 XON/XOFF, bits 6-7 RTS (2: flow control).
            0x13: [
                "SET_FLOW",
                (setup, b) => {
                    if (b.length !== 16) return false;
                    const handshake = u32(b, 0);
                    const replace = u32(b, 4);
                    const hardware = (handshake & 0x38) !== 0 || ((replace >> 6) & 0x3) === 2;
                    const software = (replace & 0x3) !== 0;
                    const flow = hardware ? "hardware" : software ? "xon-xoff" : "none";
                    return setLine("SET_FLOW", { flow });
                },
            ],
            0x1e: [
                "SET_BAUDRATE",
                (setup, b) => b.length === 4 && setLine("SET_BAUDRATE", { baudRate: u32(b, 0) }),
            ],
        },
        packets: plain,
        ready: () => cp210xEnabled,
    };

    // CH34x: registers written in pairs (wValue the two numbers, wIndex the two
    // values): 0x12 prescaler, 0x13 divisor, baud = 12 MHz / (prescale × (256 −
    // divisor)), prescale 1024, 128, 16, 2 for setting 0-3; 0x18 the line
    // control: bits 0-1 data bits − 5, bit 2 two stop bits, bit 3 parity on,
    // bits 4-5 parity kind, bit 6 transmitter on, bit 7 receiver on.
    const ch34xRegisters = new Map();
    const CH34X_PRESCALE = [1024, 128, 16, 2];
    const ch34xSet = () => {
        const settings = {};
        const prescaler = ch34xRegisters.get(0x12);
        const divisor = ch34xRegisters.get(0x13);
        if (prescaler !== undefined && divisor !== undefined)
            settings.baudRate = 12_000_000 / (CH34X_PRESCALE[prescaler & 0x3] * (256 - divisor));
        const lcr = ch34xRegisters.get(0x18);
        if (lcr !== undefined) {
            settings.dataBits = (lcr & 0x3) + 5;
            settings.stopBits = lcr & 0x4 ? 2 : 1;
            settings.parity =
                lcr & 0x8 ? ["odd", "even", "mark", "space"][(lcr >> 4) & 0x3] : "none";
        }
        return setLine("WRITE_REGISTERS", settings);
    };
    const ch34x = {
        vendorId: 0x1a86,
        productId: 0x7523,
        interfaces: [
            usbInterface(0, 0xff, 0x01, [
                endpoint(2, "in", "bulk", 32),
                endpoint(2, "out", "bulk", 32),
                endpoint(1, "in", "interrupt", 8),
            ]),
        ],
        bulk: { in: 2, out: 2, interface: 0 },
        requestType: "vendor",
        recipient: "device",
        known: () => true,
        requests: {
            0x5f: ["READ_VERSION", () => Uint8Array.of(0x31, 0x00)],
            0xa1: [
                "SERIAL_INIT",
                () => {
                    ch34xRegisters.clear();
                    line = unset();
                    line.flow = "none";
                    return true;
                },
            ],
            0x9a: [
                "WRITE_REGISTERS",
                (setup) => {
                    ch34xRegisters.set(setup.value & 0xff, setup.index & 0xff);
                    ch34xRegisters.set(setup.value >> 8, setup.index >> 8);
                    return ch34xSet();
                },
            ],
            0xa4: ["MODEM_CONTROL", () => true],
        },
        packets: plain,
        // Both the transmitter and the receiver on.
        ready: () => ((ch34xRegisters.get(0x18) ?? 0) & 0xc0) === 0xc0,
    };

    const chip = { "CDC-ACM": cdcAcm, FTDI: ftdi, CP210x: cp210x, CH34x: ch34x }[family];
    line = unset();

    // ---- The device -------------------------------------------------------------

    const rx = [];
    let waiting = null;
    let plugged = true;
    let bridgeOpen = null;
    const wake = () => {
        const w = waiting;
        waiting = null;
        w?.();
    };
    const refused = (what) => {
        problems.push(what);
        return { status: "stall" };
    };

    class TestUsbDevice {
        vendorId = chip.vendorId;
        productId = chip.productId;
        opened = false;
        configuration = null;
        configurations = [{ configurationValue: 1, interfaces: chip.interfaces }];

        async open() {
            if (!plugged) throw new DOMException("The device was disconnected.", "NotFoundError");
            this.opened = true;
        }
        async selectConfiguration(value) {
            this.check();
            if (value !== 1) throw new DOMException("no such configuration", "NotFoundError");
            this.configuration = this.configurations[0];
        }
        async claimInterface(number) {
            this.check();
            const found = this.configuration?.interfaces.find((i) => i.interfaceNumber === number);
            if (!found) throw new DOMException("no such interface", "NotFoundError");
            if (globalThis.__usbClaimed)
                throw new DOMException("Unable to claim interface.", "NetworkError");
            found.claimed = true;
        }
        async releaseInterface(number) {
            this.check();
            const found = this.configuration.interfaces.find((i) => i.interfaceNumber === number);
            found.claimed = false;
            wake();
        }
        async close() {
            if (!this.opened) return;
            this.opened = false;
            for (const i of chip.interfaces) i.claimed = false;
            wake();
            rx.length = 0;
            const wasOpen = bridgeOpen;
            bridgeOpen = null;
            if (wasOpen) await wasOpen.then(() => globalThis.__velmoSerialClose());
        }
        async forget() {}

        check() {
            if (!plugged) throw new DOMException("The device was disconnected.", "NotFoundError");
            if (!this.opened)
                throw new DOMException("The device must be opened first.", "InvalidStateError");
        }

        control(setup, bytes) {
            this.check();
            const [name, handler] = chip.requests[setup.request] ?? [
                `request ${setup.request}`,
                null,
            ];
            const fits =
                setup.requestType === chip.requestType &&
                setup.recipient === chip.recipient &&
                chip.known(setup);
            if (!handler || !fits) return refused(`${name}: not a request of this chip`);
            if (globalThis.__usbStall === name) return { status: "stall" };
            if (globalThis.__usbFail === name)
                throw new DOMException("A transfer error has occurred.", "NetworkError");
            const answer = handler(setup, bytes);
            if (answer === false) return { status: "stall" };
            return { status: "ok", answer };
        }

        async controlTransferOut(setup, data) {
            const bytes = data
                ? new Uint8Array(ArrayBuffer.isView(data) ? data.buffer : data)
                : new Uint8Array();
            const { status } = this.control(setup, bytes);
            return { status, bytesWritten: status === "ok" ? bytes.length : 0 };
        }

        async controlTransferIn(setup, length) {
            const { status, answer } = this.control(setup, new Uint8Array());
            const bytes = answer instanceof Uint8Array ? answer.slice(0, length) : new Uint8Array();
            return { status, data: new DataView(bytes.buffer) };
        }

        // The line must be set before bytes go either way; the bridge to the
        // device opens with the settings the chip was given.
        async bulk(direction, endpointNumber) {
            this.check();
            const claimed = chip.interfaces[chip.bulk.interface].claimed;
            if (!claimed || endpointNumber !== chip.bulk[direction])
                return refused(
                    `bulk ${direction} on endpoint ${endpointNumber} of no claimed interface`,
                );
            const unsetKeys = Object.keys(WANTED).filter((k) => line[k] === null);
            if (unsetKeys.length > 0 || !chip.ready())
                return refused(
                    `bulk ${direction} before the line was set (${unsetKeys.join(", ") || "not enabled"})`,
                );
            bridgeOpen ??= globalThis.__velmoSerialOpen({
                ...WANTED,
                baudRate: 9600,
                flowControl: "none",
            });
            await bridgeOpen;
            return null;
        }

        async transferOut(endpointNumber, data) {
            const refusal = await this.bulk("out", endpointNumber);
            if (refusal) return { status: refusal.status, bytesWritten: 0 };
            if (globalThis.__usbStall === "bulk out") return { status: "stall", bytesWritten: 0 };
            const bytes = new Uint8Array(
                ArrayBuffer.isView(data)
                    ? data.buffer.slice(data.byteOffset, data.byteOffset + data.byteLength)
                    : data,
            );
            globalThis.__velmoSerialWrite(Array.from(bytes));
            return { status: "ok", bytesWritten: bytes.length };
        }

        async transferIn(endpointNumber, length) {
            const refusal = await this.bulk("in", endpointNumber);
            if (refusal) return { status: refusal.status, data: new DataView(new ArrayBuffer(0)) };
            const claimed = () => chip.interfaces[chip.bulk.interface].claimed;
            if (globalThis.__usbStall === "bulk in")
                return { status: "stall", data: new DataView(new ArrayBuffer(0)) };
            while (rx.length === 0) {
                await new Promise((resolve) => {
                    const timer = chip.statusEveryMs ? setTimeout(resolve, chip.statusEveryMs) : 0;
                    waiting = () => {
                        clearTimeout(timer);
                        resolve();
                    };
                });
                if (!plugged)
                    throw new DOMException("A transfer error has occurred.", "NetworkError");
                if (!this.opened || !claimed())
                    throw new DOMException("The transfer was cancelled.", "AbortError");
                if (rx.length === 0 && chip.statusEveryMs) break;
            }
            const bytes = Uint8Array.from(chip.packets(rx, length));
            return { status: "ok", data: new DataView(bytes.buffer) };
        }
    }

    const device = new TestUsbDevice();
    // The bridge hands the device's bytes to the first test port.
    const fromDevice = (bytes) => {
        rx.push(...bytes);
        wake();
    };
    globalThis.__velmoSerialPorts = [{ data: fromDevice, lost() {}, lineError() {} }];
    globalThis.__usbUnplug = () => {
        plugged = false;
        wake();
        const event = new Event("disconnect");
        event.device = device;
        usb.dispatchEvent(event);
    };

    // A filter fits when every field it names fits; a class code fits the
    // device's or any interface's.
    const fits = (f) =>
        (f.vendorId === undefined || f.vendorId === device.vendorId) &&
        (f.productId === undefined || f.productId === device.productId) &&
        (f.classCode === undefined ||
            chip.interfaces.some((i) => i.alternate.interfaceClass === f.classCode));
    const usb = new EventTarget();
    usb.requestDevice = async ({ filters }) => {
        if (!filters.some(fits)) throw new DOMException("No device selected.", "NotFoundError");
        return device;
    };
    usb.getDevices = async () => [device];
    Object.defineProperty(Navigator.prototype, "usb", { configurable: true, get: () => usb });
    Object.defineProperty(Navigator.prototype, "serial", {
        configurable: true,
        get: () => undefined,
    });
}

/**
 * A new page at `url` with a USB serial adapter of `family` and no Web
 * Serial. Resolves to { page, bridge, problems } as the harness's openPage;
 * set bridge.device to the device path before the page opens the port.
 */
export async function openUsbPage(browser, url, family) {
    const page = await browser.newPage();
    await countCoverage(page);
    await page.setViewport({ width: 1100, height: 900 });
    const bridge = new Bridge(page);
    bridge.cdp = await page.createCDPSession();
    await page.exposeFunction("__velmoSerialOpen", (options) => bridge.open(options));
    await page.exposeFunction("__velmoSerialWrite", (bytes) => bridge.write(bytes));
    await page.exposeFunction("__velmoSerialClose", () => bridge.close());
    await page.evaluateOnNewDocument(installTestUsb, family);
    const problems = [];
    page.on("pageerror", (error) => problems.push(String(error)));
    page.on("console", (message) => {
        if (message.type() === "error") problems.push(message.text());
    });
    await page.goto(url, { waitUntil: "load" });
    return { page, bridge, problems };
}
