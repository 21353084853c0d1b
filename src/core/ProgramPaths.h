#pragma once

#include <QString>

// Folders beside the program: the shipped templates (Reports), the daily logs (Logs) and
// downloaded installers (Updates). Logs and Updates may be moved by the environment variables
// MARJOLA_LOG_DIR and MARJOLA_UPDATES_DIR, so scripted runs and tests keep their files in their
// own folders. Each answer ends with "/".
namespace ProgramPaths {

QString ProgramFolder();
QString ReportsFolder();
QString LogFolder();
QString UpdatesFolder();

}  // namespace ProgramPaths
