// SPDX-License-Identifier: MIT
// usb.js: serial ports through WebUSB, for browsers that have WebUSB and no
// Web Serial (Chrome on Android). A USB serial adapter is driven from the
// page: the driver of its chip sets the line with the chip's own control
// requests, and its bulk endpoints carry the bytes.
//
//     import { usbSerial } from "./usb.js";
//
//     const serial = usbSerial();                     // navigator.usb, or null
//     const port = await serial.requestPort();        // asks the user for an adapter
//     await port.open({ baudRate: 9600, dataBits: 8, stopBits: 2, parity: "none" });
//     port.readable.getReader() ...  port.writable.getWriter() ...
//     await port.close();
//
// The object usbSerial() returns and its ports have the shape of
// navigator.serial and of its ports (requestPort, getPorts, "connect" and
// "disconnect"; open, readable, writable, close, getInfo, forget), so that
// the rest of the page works the same with either; a port here also names
// its chip family (port.chip, "FTDI"). A port that fails (a chip that
// refuses a request, an adapter unplugged) fails the way a vanished serial
// port does: open() rejects, or the streams error, with a DOMException named
// "NetworkError".
//
// Four chip families, each as its maker describes its interface:
//  - CDC-ACM, the USB class for serial adapters (any maker);
//  - FTDI's FT232 family, whose bulk-in packets start with two status bytes;
//  - the CP210x family;
//  - the CH340 and CH341.

// ---- The pieces every driver uses ---------------------------------------------

const CDC_COMMUNICATION_CLASS = 0x02;
const CDC_ABSTRACT_CONTROL_SUBCLASS = 0x02;
const CDC_DATA_CLASS = 0x0a;

/** A failure of the adapter, as a vanished serial port reports one. */
function gone(text) {
    return new DOMException(text, "NetworkError");
}

const PARITIES = ["none", "odd", "even"];

// The open() options with Web Serial's defaults, or a TypeError for options
// no driver here can set.
export function lineOptions(options = {}) {
    const line = {
        baudRate: options.baudRate,
        dataBits: options.dataBits ?? 8,
        stopBits: options.stopBits ?? 1,
        parity: options.parity ?? "none",
        flowControl: options.flowControl ?? "none",
    };
    if (!Number.isInteger(line.baudRate) || line.baudRate <= 0)
        throw new TypeError(`a baud rate is a whole number above 0, not '${line.baudRate}'`);
    if (line.dataBits !== 7 && line.dataBits !== 8)
        throw new TypeError(`a USB serial adapter takes 7 or 8 data bits, not '${line.dataBits}'`);
    if (line.stopBits !== 1 && line.stopBits !== 2)
        throw new TypeError(`stop bits are 1 or 2, not '${line.stopBits}'`);
    if (!PARITIES.includes(line.parity))
        throw new TypeError(`parity is none, odd or even, not '${line.parity}'`);
    if (line.flowControl !== "none")
        throw new TypeError("a USB serial adapter is driven here without flow control");
    return line;
}

// A control request of the adapter: { requestType, recipient, request,
// value, index } and what it does in the chip's words, for messages.
async function controlOut(device, what, setup, data) {
    const result = await device.controlTransferOut(setup, data).catch((e) => {
        throw gone(`the USB adapter failed its ${what} request (${e.message})`);
    });
    if (result.status !== "ok")
        throw gone(`the USB adapter refused its ${what} request (${result.status})`);
}

async function controlIn(device, what, setup, length) {
    const result = await device.controlTransferIn(setup, length).catch((e) => {
        throw gone(`the USB adapter failed its ${what} request (${e.message})`);
    });
    if (result.status !== "ok")
        throw gone(`the USB adapter refused its ${what} request (${result.status})`);
    return new Uint8Array(result.data.buffer, result.data.byteOffset, result.data.byteLength);
}

// How far a chip's rate may be from the one asked for: a UART takes about
// 3 % between the two ends of a line.
const RATE_TOLERANCE = 0.03;

function nearEnough(rate, wanted) {
    return Math.abs(rate - wanted) <= wanted * RATE_TOLERANCE;
}

function littleEndian32(n) {
    return Uint8Array.of(n & 0xff, (n >>> 8) & 0xff, (n >>> 16) & 0xff, (n >>> 24) & 0xff);
}

// The interfaces of the device's active configuration (or of its first).
function interfacesOf(device) {
    return (device.configuration ?? device.configurations?.[0])?.interfaces ?? [];
}

function classOf(usbInterface) {
    return usbInterface.alternate ?? usbInterface.alternates?.[0];
}

// The first interface with a bulk endpoint each way, and those endpoints.
function bulkInterface(device, wanted = () => true) {
    for (const usbInterface of interfacesOf(device)) {
        const alternate = classOf(usbInterface);
        if (!alternate || !wanted(alternate)) continue;
        const bulk = (direction) =>
            alternate.endpoints?.find((e) => e.type === "bulk" && e.direction === direction);
        if (bulk("in") && bulk("out")) return { usbInterface, in: bulk("in"), out: bulk("out") };
    }
    return null;
}

function isAcmControl(alternate) {
    return (
        alternate.interfaceClass === CDC_COMMUNICATION_CLASS &&
        alternate.interfaceSubclass === CDC_ABSTRACT_CONTROL_SUBCLASS
    );
}

// ---- CDC-ACM --------------------------------------------------------------------

// The class's own requests, to the communication interface.
const CDC_SET_LINE_CODING = 0x20;
const CDC_SET_CONTROL_LINE_STATE = 0x22;
const CDC_DTR = 0x01;
const CDC_RTS = 0x02;
const CDC_STOP_BITS = { 1: 0, 2: 2 };
const CDC_PARITY = { none: 0, odd: 1, even: 2 };

const cdcAcm = {
    name: "CDC-ACM",
    filters: [{ classCode: CDC_COMMUNICATION_CLASS, subclassCode: CDC_ABSTRACT_CONTROL_SUBCLASS }],
    endpoints: (device) =>
        bulkInterface(device, (alternate) => alternate.interfaceClass === CDC_DATA_CLASS),
    claimed(device) {
        const control = interfacesOf(device).find((i) => classOf(i) && isAcmControl(classOf(i)));
        return [control.interfaceNumber, this.endpoints(device).usbInterface.interfaceNumber];
    },
    async setLine(device, line) {
        const index = this.claimed(device)[0];
        const setup = (request, value) => ({
            requestType: "class",
            recipient: "interface",
            request,
            value,
            index,
        });
        // dwDTERate, bCharFormat (stop bits), bParityType, bDataBits.
        const coding = new Uint8Array(7);
        coding.set(littleEndian32(line.baudRate));
        coding[4] = CDC_STOP_BITS[line.stopBits];
        coding[5] = CDC_PARITY[line.parity];
        coding[6] = line.dataBits;
        await controlOut(device, "SET_LINE_CODING", setup(CDC_SET_LINE_CODING, 0), coding);
        await controlOut(
            device,
            "SET_CONTROL_LINE_STATE",
            setup(CDC_SET_CONTROL_LINE_STATE, CDC_DTR | CDC_RTS),
        );
    },
    received: (packet) => packet,
};

// ---- FTDI -----------------------------------------------------------------------

// Vendor requests to the device; wIndex names the port (1 for the first of a
// chip with several, 0 for a chip with one).
const FTDI_RESET = 0x00;
const FTDI_MODEM_CTRL = 0x01;
const FTDI_SET_FLOW_CTRL = 0x02;
const FTDI_SET_BAUD_RATE = 0x03;
const FTDI_SET_DATA = 0x04;
const FTDI_RESET_SIO = 0;
const FTDI_DTR_RTS_HIGH = 0x0303;
const FTDI_NO_FLOW_CONTROL = 0x0000;
const FTDI_BASE_CLOCK = 3_000_000;
// The chip's three-bit code of each eighth of the divisor, 0/8 to 7/8.
const FTDI_EIGHTHS = [0, 3, 2, 4, 1, 5, 6, 7];
const FTDI_PARITY = { none: 0, odd: 1, even: 2 };
const FTDI_STOP_BITS = { 1: 0, 2: 2 };
/** Every bulk-in packet starts with the modem status and the line status. */
export const FTDI_STATUS_BYTES = 2;

/**
 * The FTDI baud divisor of `baudRate` on the 3 MHz clock: { value, index }
 * of SET_BAUD_RATE (14 bits of whole divisor, three bits of eighths, the
 * last of them in wIndex's low bit).
 */
export function ftdiDivisor(baudRate) {
    const eighths = Math.round((FTDI_BASE_CLOCK * 8) / baudRate);
    // Below 2 the chip takes only 0 (3 MBd) and 1 (2 MBd), with no eighths.
    if (eighths < 16) {
        const whole = [FTDI_BASE_CLOCK, (FTDI_BASE_CLOCK * 2) / 3].findIndex((rate) =>
            nearEnough(rate, baudRate),
        );
        if (whole < 0) throw new TypeError(`an FTDI chip cannot run at ${baudRate} baud`);
        return { value: whole, index: 0 };
    }
    const whole = Math.floor(eighths / 8);
    if (whole > 0x3fff || !nearEnough((FTDI_BASE_CLOCK * 8) / eighths, baudRate))
        throw new TypeError(`an FTDI chip cannot run at ${baudRate} baud`);
    const code = FTDI_EIGHTHS[eighths % 8];
    return { value: whole | ((code & 0x3) << 14), index: code >> 2 };
}

/**
 * The data in FTDI bulk-in bytes: every `packetSize` bytes are one packet,
 * whose first two bytes are status; the rest is data.
 */
export function ftdiPayload(bytes, packetSize) {
    if (!(packetSize > FTDI_STATUS_BYTES)) throw new RangeError(`bad packet size ${packetSize}`);
    const data = new Uint8Array(bytes.length);
    let length = 0;
    for (let start = 0; start < bytes.length; start += packetSize) {
        const end = Math.min(start + packetSize, bytes.length);
        if (end - start <= FTDI_STATUS_BYTES) continue;
        data.set(bytes.subarray(start + FTDI_STATUS_BYTES, end), length);
        length += end - start - FTDI_STATUS_BYTES;
    }
    return data.subarray(0, length);
}

const FTDI_VENDOR = 0x0403;
const ftdi = {
    name: "FTDI",
    // FT232R, FT2232, FT4232H, FT232H, FT-X.
    filters: [0x6001, 0x6010, 0x6011, 0x6014, 0x6015].map((productId) => ({
        vendorId: FTDI_VENDOR,
        productId,
    })),
    endpoints: (device) => bulkInterface(device),
    claimed(device) {
        return [this.endpoints(device).usbInterface.interfaceNumber];
    },
    async setLine(device, line) {
        const number = this.claimed(device)[0];
        const port = interfacesOf(device).length > 1 ? number + 1 : 0;
        const setup = (request, value, index = port) => ({
            requestType: "vendor",
            recipient: "device",
            request,
            value,
            index,
        });
        const divisor = ftdiDivisor(line.baudRate);
        const data =
            line.dataBits | (FTDI_PARITY[line.parity] << 8) | (FTDI_STOP_BITS[line.stopBits] << 11);
        await controlOut(device, "reset", setup(FTDI_RESET, FTDI_RESET_SIO));
        await controlOut(
            device,
            "SET_BAUD_RATE",
            // A chip with several ports takes the divisor's top bit in
            // wIndex's high byte, beside the port; a chip with one in bit 0.
            setup(
                FTDI_SET_BAUD_RATE,
                divisor.value,
                port ? (divisor.index << 8) | port : divisor.index,
            ),
        );
        await controlOut(device, "SET_DATA", setup(FTDI_SET_DATA, data));
        await controlOut(device, "SET_FLOW_CTRL", setup(FTDI_SET_FLOW_CTRL, FTDI_NO_FLOW_CONTROL));
        await controlOut(device, "MODEM_CTRL", setup(FTDI_MODEM_CTRL, FTDI_DTR_RTS_HIGH));
    },
    received: (packet, packetSize) => ftdiPayload(packet, packetSize),
};

// ---- CP210x -----------------------------------------------------------------------

// Vendor requests to the interface.
const CP210X_IFC_ENABLE = 0x00;
const CP210X_SET_LINE_CTL = 0x03;
const CP210X_SET_MHS = 0x07;
const CP210X_SET_FLOW = 0x13;
const CP210X_SET_BAUDRATE = 0x1e;
const CP210X_UART_ENABLE = 0x0001;
const CP210X_UART_DISABLE = 0x0000;
// DTR and RTS on, with their masks.
const CP210X_DTR_RTS_ON = 0x0303;
// ulControlHandshake: DTR held active, no CTS or DSR handshake;
// ulFlowReplace: RTS held active, no XON/XOFF; then the XON and XOFF limits.
const CP210X_DTR_ACTIVE = 0x01;
const CP210X_RTS_ACTIVE = 0x40;
const CP210X_PARITY = { none: 0, odd: 1, even: 2 };
const CP210X_STOP_BITS = { 1: 0, 2: 2 };

const CP210X_VENDOR = 0x10c4;
const cp210x = {
    name: "CP210x",
    // CP2102 and CP2104, CP2105, CP2108.
    filters: [0xea60, 0xea70, 0xea71].map((productId) => ({ vendorId: CP210X_VENDOR, productId })),
    endpoints: (device) => bulkInterface(device),
    claimed(device) {
        return [this.endpoints(device).usbInterface.interfaceNumber];
    },
    async setLine(device, line) {
        const index = this.claimed(device)[0];
        const setup = (request, value) => ({
            requestType: "vendor",
            recipient: "interface",
            request,
            value,
            index,
        });
        const lineControl =
            (line.dataBits << 8) |
            (CP210X_PARITY[line.parity] << 4) |
            CP210X_STOP_BITS[line.stopBits];
        const flow = new Uint8Array(16);
        flow.set(littleEndian32(CP210X_DTR_ACTIVE), 0);
        flow.set(littleEndian32(CP210X_RTS_ACTIVE), 4);
        await controlOut(device, "IFC_ENABLE", setup(CP210X_IFC_ENABLE, CP210X_UART_ENABLE));
        await controlOut(
            device,
            "SET_BAUDRATE",
            setup(CP210X_SET_BAUDRATE, 0),
            littleEndian32(line.baudRate),
        );
        await controlOut(device, "SET_LINE_CTL", setup(CP210X_SET_LINE_CTL, lineControl));
        await controlOut(device, "SET_FLOW", setup(CP210X_SET_FLOW, 0), flow);
        await controlOut(device, "SET_MHS", setup(CP210X_SET_MHS, CP210X_DTR_RTS_ON));
    },
    async closing(device) {
        const index = this.claimed(device)[0];
        await controlOut(device, "IFC_ENABLE", {
            requestType: "vendor",
            recipient: "interface",
            request: CP210X_IFC_ENABLE,
            value: CP210X_UART_DISABLE,
            index,
        });
    },
    received: (packet) => packet,
};

// ---- CH34x ------------------------------------------------------------------------

// Vendor requests to the device. Registers are written in pairs: wValue holds
// the two register numbers, wIndex their two values.
const CH34X_READ_VERSION = 0x5f;
const CH34X_WRITE_REGISTERS = 0x9a;
const CH34X_SERIAL_INIT = 0xa1;
const CH34X_MODEM_CONTROL = 0xa4;
const CH34X_PRESCALER_DIVISOR = 0x1312;
const CH34X_LINE_CONTROL = 0x2518;
const CH34X_CLOCK = 12_000_000;
// Prescaler setting 0 to 3 divides the clock by 1024, 128, 16 or 2 (before the
// divisor register's 256 - n); bit 7 of the prescaler register sends each
// byte as it comes rather than gathering them.
const CH34X_PRESCALE = [1024, 128, 16, 2];
const CH34X_SEND_AT_ONCE = 0x80;
const CH34X_LCR_RX = 0x80;
const CH34X_LCR_TX = 0x40;
const CH34X_LCR_PARITY = { none: 0x00, odd: 0x08, even: 0x18 };
const CH34X_LCR_TWO_STOP = 0x04;
const CH34X_LCR_DATA = { 7: 0x02, 8: 0x03 };
// The modem lines are active low in the request: DTR and RTS both on.
const CH34X_DTR = 0x20;
const CH34X_RTS = 0x40;

/**
 * The CH34x prescaler register and divisor register of `baudRate`: the
 * largest prescaler (the finest divisor) that reaches it.
 */
export function ch34xDivisor(baudRate) {
    for (let setting = 3; setting >= 0; setting--) {
        const steps = Math.round(CH34X_CLOCK / (CH34X_PRESCALE[setting] * baudRate));
        if (steps > 256) continue;
        const rate = CH34X_CLOCK / (CH34X_PRESCALE[setting] * steps);
        if (steps < 2 || !nearEnough(rate, baudRate)) break;
        return { prescaler: setting | CH34X_SEND_AT_ONCE, divisor: 256 - steps };
    }
    throw new TypeError(`a CH34x chip cannot run at ${baudRate} baud`);
}

const CH34X_VENDOR = 0x1a86;
const ch34x = {
    name: "CH34x",
    // CH340, CH340K, CH341.
    filters: [0x7523, 0x7522, 0x5523].map((productId) => ({ vendorId: CH34X_VENDOR, productId })),
    endpoints: (device) => bulkInterface(device),
    claimed(device) {
        return [this.endpoints(device).usbInterface.interfaceNumber];
    },
    async setLine(device, line) {
        const setup = (request, value, index) => ({
            requestType: "vendor",
            recipient: "device",
            request,
            value,
            index,
        });
        const { prescaler, divisor } = ch34xDivisor(line.baudRate);
        const lineControl =
            CH34X_LCR_RX |
            CH34X_LCR_TX |
            CH34X_LCR_PARITY[line.parity] |
            (line.stopBits === 2 ? CH34X_LCR_TWO_STOP : 0) |
            CH34X_LCR_DATA[line.dataBits];
        await controlIn(device, "read version", setup(CH34X_READ_VERSION, 0, 0), 2);
        await controlOut(device, "serial init", setup(CH34X_SERIAL_INIT, 0, 0));
        await controlOut(
            device,
            "baud rate",
            setup(CH34X_WRITE_REGISTERS, CH34X_PRESCALER_DIVISOR, (divisor << 8) | prescaler),
        );
        await controlOut(
            device,
            "line control",
            setup(CH34X_WRITE_REGISTERS, CH34X_LINE_CONTROL, lineControl),
        );
        await controlOut(
            device,
            "modem control",
            setup(CH34X_MODEM_CONTROL, ~(CH34X_DTR | CH34X_RTS) & 0xff, 0),
        );
    },
    received: (packet) => packet,
};

// Vendors' own chips first: some of them also carry a communication class.
const DRIVERS = [ftdi, cp210x, ch34x, cdcAcm];

/** The driver of `device` (by its ids, or its class), or null when none here drives it. */
export function driverOf(device) {
    const fits = (driver) => driver.filters.some((filter) => fitsFilter(device, filter));
    return DRIVERS.find((driver) => fits(driver) && driver.endpoints(device)) ?? null;
}

// Whether `device` fits a WebUSB filter: every id it names, and a class (and
// subclass) that one of the device's interfaces has.
function fitsFilter(device, { vendorId, productId, classCode, subclassCode }) {
    const named = (wanted, value) => wanted === undefined || wanted === value;
    const hasClass = interfacesOf(device).some((usbInterface) => {
        const alternate = classOf(usbInterface);
        return (
            alternate &&
            named(classCode, alternate.interfaceClass) &&
            named(subclassCode, alternate.interfaceSubclass)
        );
    });
    return (
        named(vendorId, device.vendorId) &&
        named(productId, device.productId) &&
        (classCode === undefined || hasClass)
    );
}

// ---- The port ---------------------------------------------------------------------

// The first failure of an opening of a port, which its later transfers report.
function failed(session, text) {
    session.failure ??= gone(text);
    return session.failure;
}

// How many packets one bulk-in transfer asks for.
const PACKETS_PER_READ = 4;

function usbId(device) {
    const hex4 = (n) => n.toString(16).padStart(4, "0");
    return `${hex4(device.vendorId)}:${hex4(device.productId)}`;
}

/** A USB serial adapter with the interface of Web Serial's SerialPort. */
class UsbSerialPort extends EventTarget {
    #readable = null;
    #writable = null;
    // What one opening of the port shares: its streams' controllers and the
    // first failure, which every later transfer of it reports.
    #session = null;

    constructor(device, driver) {
        super();
        this.device = device;
        this.driver = driver;
    }

    /** The chip family: "CDC-ACM", "FTDI", "CP210x" or "CH34x". */
    get chip() {
        return this.driver.name;
    }

    get readable() {
        return this.#readable;
    }

    get writable() {
        return this.#writable;
    }

    getInfo() {
        return { usbVendorId: this.device.vendorId, usbProductId: this.device.productId };
    }

    async open(options) {
        if (this.#readable)
            throw new DOMException("The port is already open.", "InvalidStateError");
        const line = lineOptions(options);
        const device = this.device;
        try {
            await device.open();
            if (device.configuration === null) await device.selectConfiguration(1);
            for (const number of this.driver.claimed(device)) await device.claimInterface(number);
        } catch (e) {
            await device.close().catch(() => {});
            throw gone(`the USB adapter ${usbId(device)} cannot be opened (${e.message})`);
        }
        try {
            await this.driver.setLine(device, line);
        } catch (e) {
            await this.#release();
            throw e;
        }
        const session = { failure: null, controllers: [] };
        this.#session = session;
        const { in: bulkIn, out: bulkOut } = this.driver.endpoints(device);
        this.#readable = this.#reading(session, bulkIn);
        this.#writable = this.#writing(session, bulkOut);
    }

    #reading(session, endpoint) {
        const size = endpoint.packetSize * PACKETS_PER_READ;
        let controller;
        return new ReadableStream({
            start: (c) => {
                controller = c;
                session.controllers.push(c);
            },
            // A transfer may bring no data (an FTDI chip sends its status every
            // few milliseconds): the pull goes on until one does.
            pull: async () => {
                for (;;) {
                    if (session.failure) throw session.failure;
                    let result;
                    try {
                        result = await this.device.transferIn(endpoint.endpointNumber, size);
                    } catch (e) {
                        throw failed(session, `the USB adapter's transfer failed (${e.message})`);
                    }
                    if (result.status !== "ok")
                        throw failed(
                            session,
                            `the USB adapter's bulk-in endpoint reports ${result.status}`,
                        );
                    const { buffer, byteOffset, byteLength } = result.data;
                    const packet = new Uint8Array(buffer, byteOffset, byteLength);
                    const data = this.driver.received(packet, endpoint.packetSize);
                    if (data.length > 0) {
                        controller.enqueue(data.slice());
                        return;
                    }
                }
            },
        });
    }

    #writing(session, endpoint) {
        return new WritableStream({
            start: (c) => session.controllers.push(c),
            write: async (chunk) => {
                if (session.failure) throw session.failure;
                let result;
                try {
                    result = await this.device.transferOut(endpoint.endpointNumber, chunk);
                } catch (e) {
                    throw failed(session, `the USB adapter's transfer failed (${e.message})`);
                }
                if (result.status !== "ok")
                    throw failed(
                        session,
                        `the USB adapter's bulk-out endpoint reports ${result.status}`,
                    );
            },
        });
    }

    // The adapter was unplugged: both streams fail at once, as a serial
    // port's do, rather than at their next transfer.
    lost() {
        const session = this.#session;
        if (session) {
            const failure = failed(session, "The device has been lost.");
            for (const controller of session.controllers) {
                try {
                    controller.error(failure);
                } catch {
                    // A stream already closed stays closed.
                }
            }
        }
        this.dispatchEvent(new Event("disconnect"));
    }

    async close() {
        if (!this.#readable)
            throw new DOMException("The port is already closed.", "InvalidStateError");
        if (this.#readable.locked || this.#writable.locked)
            throw new DOMException("The port's streams are still locked.", "InvalidStateError");
        const session = this.#session;
        this.#readable = null;
        this.#writable = null;
        this.#session = null;
        if (!session.failure) await this.driver.closing?.(this.device).catch(() => {});
        await this.#release();
    }

    // Gives the interfaces back and closes the device; a transfer still
    // waiting ends with it.
    async #release() {
        for (const number of this.driver.claimed(this.device))
            await this.device.releaseInterface(number).catch(() => {});
        await this.device.close().catch(() => {});
    }

    async forget() {
        await this.device.forget?.();
    }
}

// ---- The ports ----------------------------------------------------------------------

/** Web Serial's filters ({ usbVendorId, usbProductId }) as WebUSB's. */
function deviceFilters(filters) {
    if (!filters?.length) return DRIVERS.flatMap((driver) => driver.filters);
    return filters.map((f) => {
        const filter = {};
        if (f.usbVendorId !== undefined) filter.vendorId = f.usbVendorId;
        if (f.usbProductId !== undefined) filter.productId = f.usbProductId;
        return filter;
    });
}

/** USB serial adapters with the interface of navigator.serial. */
class UsbSerial extends EventTarget {
    #ports = new Map();

    constructor(usb) {
        super();
        this.usb = usb;
        usb.addEventListener?.("connect", (event) => this.#changed(event.device, "connect"));
        usb.addEventListener?.("disconnect", (event) => {
            this.#ports.get(event.device)?.lost();
            this.#changed(event.device, "disconnect");
            // Plugged in again, the adapter is a new device, and a new port.
            this.#ports.delete(event.device);
        });
    }

    /** The adapter the user picks; rejects with NotFoundError when none is picked or fits. */
    async requestPort({ filters } = {}) {
        const device = await this.usb.requestDevice({ filters: deviceFilters(filters) });
        const port = this.#portOf(device);
        if (!port)
            throw new DOMException(
                `no driver here fits the USB device ${usbId(device)}`,
                "NotFoundError",
            );
        return port;
    }

    /** The adapters this page was allowed to use before. */
    async getPorts() {
        const devices = await this.usb.getDevices();
        return devices.map((device) => this.#portOf(device)).filter(Boolean);
    }

    #portOf(device) {
        if (!this.#ports.has(device)) {
            const driver = driverOf(device);
            if (!driver) return null;
            this.#ports.set(device, new UsbSerialPort(device, driver));
        }
        return this.#ports.get(device);
    }

    // A "connect" or "disconnect" of navigator.serial's kind: its target is the port.
    #changed(device, type) {
        const port = this.#portOf(device);
        if (!port) return;
        const event = new Event(type);
        Object.defineProperty(event, "target", { value: port });
        this.dispatchEvent(event);
    }
}

// One for each navigator.usb, so that a device is always the same port.
const serials = new WeakMap();

/**
 * USB serial adapters through `usb` (navigator.usb by default), in the shape
 * of navigator.serial; null when there is no WebUSB.
 */
export function usbSerial(usb = globalThis.navigator?.usb) {
    if (!usb) return null;
    if (!serials.has(usb)) serials.set(usb, new UsbSerial(usb));
    return serials.get(usb);
}
