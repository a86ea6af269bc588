// The device identity that the service and the subscription servers are told.
#pragma once

#include <QString>

#include "json/json.h"

namespace kolv {

// Built once per run; every holder shares it read-only.
struct Device {
  QString hwid;        // first 32 hex digits of SHA-256 of "kolv:" + machine id; empty without one
  QString os;          // the operating system's name
  QString osVersion;   // "<release> (<build>)"; empty when no build was found
  QString model;       // the computer's product name; "ПК" when unknown
  QString appVersion;  // digits and dots; "0" when the build gave none
  int build = 0;
  QString store;       // "site": updates itself from the service's downloads
  QString abi;         // processor kind

  // "KOLV/<appVersion>/<os>/<build>", the HTTP user agent of every service call.
  QString userAgent() const;
  // The description sign-in requests carry: os, osVersion, model, appVersion, in that order.
  json::Value toJson() const;
  bool play() const { return store == "play"; }
  bool selfUpdates() const { return store == "site"; }

  bool operator==(const Device&) const = default;
};

namespace device {

// What the identity is gathered from; device_linux.cpp reads it from this
// machine under root ("/" in the product, a fixture folder in tests).
struct Facts {
  QString machineId;    // as the system keeps it, trimmed, letter case kept
  QString productName;  // the firmware's product name, trimmed
  QString release;      // the operating system's release ("12")
  QString build;        // the kernel's release ("6.1.0-18-amd64")
  QString arch;         // the processor architecture ("x86_64")
};

Facts facts(const QString& root);

// The record from its facts and the version and build the program was built with.
Device make(const Facts& facts, const QString& version, const QString& build);

}  // namespace device
}  // namespace kolv
