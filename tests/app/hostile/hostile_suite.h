// A test suite beside one hostile server, whose CA the app trusts beside the
// service double's, started once for the suite.
#pragma once

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include "app_world.h"
#include "hostile.h"

namespace kolv::testing {

class HostileSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    hostile_ = new HostileServer;
    caDir_ = new QTemporaryDir;
    const QString doubleCa = kolv::test::AppWorld::service().caPath();
    qputenv("KOLV_TEST_CA", joinedCa(caDir_->path(), {doubleCa, hostile_->caPath()}).toUtf8());
  }
  static void TearDownTestSuite() {
    delete hostile_;
    hostile_ = nullptr;
    delete caDir_;
    caDir_ = nullptr;
  }
  static HostileServer& hostile() { return *hostile_; }

 private:
  static inline HostileServer* hostile_ = nullptr;
  static inline QTemporaryDir* caDir_ = nullptr;
};

}  // namespace kolv::testing
