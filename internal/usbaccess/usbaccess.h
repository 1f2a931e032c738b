// The USB layer. It owns everything the service knows of USB: the plain descriptions of listed
// devices (descriptors.h), libusb's error and transfer texts (usb_error.h), open devices
// (usb_device.h), the device nodes of printers the kernel's
// printer driver holds (printer_node.h) and the libusb context with its event thread
// (usb_context.h).
//
// It calls libusb and nothing above it; it is the only folder that sees libusb, and no libusb
// type or header leaves it (libusb_impl.h is private to it).
//
// Threads:
//  - descriptions, derivations and texts: any thread;
//  - UsbContext (Create, OpenMatchingDevices, PresentDevices, OpenDeviceByIds, Close): the USB
//    presence monitor's thread, which owns the context; listings and Close exclude each other;
//  - UsbDevice operations: the HTTP handlers' threads, one operation at a time per device
//    under OperationMutex(); Close from the monitor's thread, which waits for that operation;
//  - transfer completions: the context's own event thread, which wakes the waiting caller.
#pragma once

#include "usbaccess/descriptors.h"
#include "usbaccess/printer_node.h"
#include "usbaccess/usb_context.h"
#include "usbaccess/usb_device.h"
#include "usbaccess/usb_error.h"
