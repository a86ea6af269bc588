// The Secret Service through QtKeychain.
#include <qcoro/qcorosignal.h>
#include <qt6keychain/keychain.h>

#include "app/service/keychain.h"

namespace kolv {

namespace {

// Runs a job to its end. A job may finish inside start() (no back-end at all),
// so the finish is noted before starting it.
QCoro::Task<> run(QKeychain::Job* job) {
  bool done = false;
  QObject::connect(job, &QKeychain::Job::finished, job, [&done] { done = true; });
  job->start();
  if (!done) co_await qCoro(job, &QKeychain::Job::finished);
}

QString failure(const QKeychain::Job& job) {
  const QString text = job.errorString();
  return text.isEmpty() ? QStringLiteral("keychain error %1").arg(job.error()) : text;
}

class SecretService : public Keychain {
 public:
  explicit SecretService(QString service) : service_(std::move(service)) {}

  QCoro::Task<std::optional<QString>> read(QString key) override {
    std::unique_ptr<QKeychain::ReadPasswordJob> job(prepare<QKeychain::ReadPasswordJob>(key));
    co_await run(job.get());
    if (job->error() == QKeychain::EntryNotFound) co_return std::nullopt;
    if (job->error() != QKeychain::NoError) throw KeychainError(failure(*job).toStdString());
    co_return job->textData();
  }

  QCoro::Task<> write(QString key, QString value) override {
    std::unique_ptr<QKeychain::WritePasswordJob> job(prepare<QKeychain::WritePasswordJob>(key));
    job->setTextData(value);
    co_await run(job.get());
    if (job->error() != QKeychain::NoError) throw KeychainError(failure(*job).toStdString());
  }

  QCoro::Task<> remove(QString key) override {
    std::unique_ptr<QKeychain::DeletePasswordJob> job(prepare<QKeychain::DeletePasswordJob>(key));
    co_await run(job.get());
    if (job->error() == QKeychain::EntryNotFound) co_return;
    if (job->error() != QKeychain::NoError) throw KeychainError(failure(*job).toStdString());
  }

 private:
  template <class J>
  J* prepare(const QString& key) const {
    auto* job = new J(service_);
    job->setAutoDelete(false);
    // A secret never goes to a plain file when no keyring answers.
    job->setInsecureFallback(false);
    job->setKey(key);
    return job;
  }

  QString service_;
};

}  // namespace

std::unique_ptr<Keychain> systemKeychain(QString service) {
  return std::make_unique<SecretService>(std::move(service));
}

}  // namespace kolv
