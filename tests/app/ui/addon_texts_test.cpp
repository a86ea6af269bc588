// The subscription page's device icons by what the service says of a device.
#include <gtest/gtest.h>

#include "app/ui/addon_texts.h"

namespace kolv {
namespace {

TEST(DeviceIcon, ThisComputerAndOthersBySystem) {
  const struct {
    const char* info;
    bool thisOne;
    const char* icon;
  } cases[] = {
      {"Linux · KOLV", true, "laptop"},
      {"Android", true, "laptop"},  // this program runs only on a computer
      {"", true, "laptop"},
      {"Android", false, "smartphone"},
      {"Android 14 · Pixel 8", false, "smartphone"},
      {"iOS 17.2", false, "smartphone"},
      {"iPhone", false, "smartphone"},
      {"Android TV", false, "tv"},
      {"Windows 11", false, "laptop"},
      {"Linux · KOLV", false, "laptop"},
      {"macOS 14", false, "laptop"},
      {"Mac OS X", false, "laptop"},
      {"Macintosh", false, "devices"},
      {"Keenetic", false, "devices"},
      {"", false, "devices"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(addons::deviceIcon(QString::fromUtf8(c.info), c.thisOne), c.icon) << c.info << " " << c.thisOne;
}

}  // namespace
}  // namespace kolv
