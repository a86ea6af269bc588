// Writes numbered large versions of the list file and of one key in turn
// until it is killed, saying which version is written once both writes have
// completed: the store test kills it in the middle of a write.
#include <QCoreApplication>

#include <cstdio>
#include <memory>

#include "app/service/keychain_memory.h"
#include "app/service/store.h"
#include "harness.h"

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  if (argc != 2) return 64;
  auto store = kolv::test::await(
      kolv::Store::open(std::make_unique<kolv::MemoryKeychain>(), QString::fromLocal8Bit(argv[1])));
  constexpr int kBig = 1 << 20;
  for (int i = 0;; ++i) {
    const QString version = QString::number(i) + ':' + QString(kBig, QChar(i % 2 ? 'b' : 'a'));
    kolv::test::await(store->writeFile(version));
    kolv::test::await(store->setText("me", version));
    std::printf("written %d\n", i);
    std::fflush(stdout);
  }
}
