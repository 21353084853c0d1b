/*
 * Creates the pool on the first call, capped at 16 threads.
 */
#include "core/WorkerPool.h"

#include <QThreadPool>

QThreadPool& SharedWorkerPool() {
  static QThreadPool* pool = [] {
    auto* created = new QThreadPool;
    created->setMaxThreadCount(16);
    return created;
  }();
  return *pool;
}
