// The device identity: its forms on fixed inputs and this machine's sources.
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "app/link/desktop_vpn.h"
#include "app/service/device.h"
#include "link_testing.h"

namespace kolv::test {
namespace {

// Checks how raw machine facts become the device identity, first with fixed facts handed to
// device::make and then with files read through Vpn::device. The fixed set has every fact filled
// in, and tests change or drop single facts to see the fallbacks. The file test builds small
// folder trees and points systemRoot at one of them before asking for the device, so the order of
// those steps matters. Both ways use the same machine id and must arrive at the same hwid.
device::Facts facts() {
  return {"3d1219c7c4c5404aaa1f6d2a48adfda4", "Virtual Machine Pro", "12", "6.1.0-18-amd64",
          "x86_64"};
}

TEST(Device, IdentityForms) {
  const Device d = device::make(facts(), "1.4.2", "57");
  EXPECT_EQ(d.hwid, "8b9867b142a9ec0d6c695b98e781b5b6");
  EXPECT_EQ(d.os, "Linux");
  // The system version comes first and the kernel release follows in parentheses.
  EXPECT_EQ(d.osVersion, "12 (6.1.0-18-amd64)");
  EXPECT_EQ(d.model, "Virtual Machine Pro");
  EXPECT_EQ(d.appVersion, "1.4.2");
  EXPECT_EQ(d.build, 57);
  EXPECT_EQ(d.userAgent(), "KOLV/1.4.2/Linux/57");
  EXPECT_EQ(d.store, "site");
  EXPECT_EQ(d.abi, "x64");
  EXPECT_TRUE(d.selfUpdates());
  EXPECT_FALSE(d.play());
  // The JSON form carries four fields; hwid, build, store and abi are not among them.
  EXPECT_EQ(json::encode(d.toJson()),
            R"j({"os":"Linux","osVersion":"12 (6.1.0-18-amd64)","model":"Virtual Machine Pro","appVersion":"1.4.2"})j");
}

TEST(Device, MachineIdIsHashedAsReadWithItsCase) {
  device::Facts f = facts();
  // The same digits in capitals must give another hash, so changing the case before hashing would
  // give existing machines a new identity.
  f.machineId = "3D1219C7C4C5404AAA1F6D2A48ADFDA4";
  EXPECT_EQ(device::make(f, "1", "1").hwid, "2e491a7de8e96c15a2d458beb42ef622");
  f.machineId.clear();
  // An empty id stays empty and is not hashed; otherwise machines without an id would all share
  // one hwid.
  EXPECT_EQ(device::make(f, "1", "1").hwid, "");
}

TEST(Device, FallBacks) {
  // An empty build takes a good version down with it, to "0" and 0. A suffix such as -rc1 does the
  // same although the build is good. A build of digits too large for an int becomes 0 but leaves
  // the version alone.
  const struct {
    QString version, build, wantVersion;
    int wantBuild;
  } versions[] = {
      {"1.4.2", "57", "1.4.2", 57},
      {"1.4.2", "", "0", 0},
      {"1.4.2-rc1", "57", "0", 0},
      {"1.4.2", "99999999999", "1.4.2", 0},
  };
  for (const auto& c : versions) {
    const Device d = device::make(facts(), c.version, c.build);
    EXPECT_EQ(d.appVersion, c.wantVersion) << c.version.toStdString() << "+" << c.build.toStdString();
    EXPECT_EQ(d.build, c.wantBuild) << c.version.toStdString() << "+" << c.build.toStdString();
  }
  device::Facts f;
  const Device d = device::make(f, "1", "1");
  EXPECT_EQ(d.model, "ПК");
  EXPECT_EQ(d.osVersion, "");
  // With a kernel release but no system version, "Linux" takes the place of the version.
  f.build = "6.1.0";
  EXPECT_EQ(device::make(f, "1", "1").osVersion, "Linux (6.1.0)");
}

// Creates the missing parent folders and replaces an existing file. The file is closed on return,
// so its text is on disk before the app reads it. A failed open marks the test as failed but
// returns from this helper alone.
void put(const QString& path, const QByteArray& text) {
  QDir().mkpath(QFileInfo(path).path());
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(text);
}

TEST(Device, ReadFromTheSystemFiles) {
  QTemporaryDir root;
  // The line end must be trimmed before hashing, or the hwid would differ from the one for the
  // fixed facts.
  put(root.filePath("etc/machine-id"), "3d1219c7c4c5404aaa1f6d2a48adfda4\n");
  // Blanks around the name go, those inside it stay.
  put(root.filePath("sys/class/dmi/id/product_name"), "  Standard PC (Q35 + ICH9, 2009) \n");
  // The version is taken from VERSION_ID without its quotes, not from the longer PRETTY_NAME.
  put(root.filePath("etc/os-release"), "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nVERSION_ID=\"12\"\n");
  put(root.filePath("proc/sys/kernel/osrelease"), "6.1.0-18-amd64\n");
  DesktopVpn::settings().systemRoot = root.path();
  const Device d = await(Vpn::device());
  EXPECT_EQ(d.hwid, "8b9867b142a9ec0d6c695b98e781b5b6");
  EXPECT_EQ(d.model, "Standard PC (Q35 + ICH9, 2009)");
  EXPECT_EQ(d.osVersion, "12 (6.1.0-18-amd64)");
  // Version and build are the ones this program was built with.
  EXPECT_EQ(d.userAgent(), "KOLV/0.9.8/Linux/30");

  // Without systemd the id is only D-Bus's; systemd's goes first.
  QTemporaryDir dbusOnly;
  put(dbusOnly.filePath("var/lib/dbus/machine-id"), "3d1219c7c4c5404aaa1f6d2a48adfda4\n");
  DesktopVpn::settings().systemRoot = dbusOnly.path();
  EXPECT_EQ(await(Vpn::device()).hwid, "8b9867b142a9ec0d6c695b98e781b5b6");
  // Both files exist now, and the capitals give a different hash, which shows the file that was
  // read.
  put(dbusOnly.filePath("etc/machine-id"), "3D1219C7C4C5404AAA1F6D2A48ADFDA4\n");
  EXPECT_EQ(await(Vpn::device()).hwid, "2e491a7de8e96c15a2d458beb42ef622");

  // An empty root: every value falls back.
  QTemporaryDir empty;
  DesktopVpn::settings().systemRoot = empty.path();
  const Device none = await(Vpn::device());
  EXPECT_EQ(none.hwid, "");
  EXPECT_EQ(none.model, "ПК");
  EXPECT_EQ(none.osVersion, "");
}

}  // namespace
}  // namespace kolv::test
