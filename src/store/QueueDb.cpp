// placeholder, replaced by the store implementation
#include "store/QueueDb.h"
std::string gConnectionString;
std::string DataSourceOf(const std::string&) { return {}; }
void OpenDatabase() {}
void CloseDatabase() {}
bool IsDatabaseOpen() { return false; }
bool QueueHead(std::string&, std::string&) { return false; }
void QueueAppend(const std::string&, const std::string&) {}
void QueueRemove(const std::string&) {}
void QueueSync() {}
void CreateQueueDatabase(const std::string&) {}
