#ifndef GATEWAY_DATASERVER_SUBTABLETYPEDEF_H
#define GATEWAY_DATASERVER_SUBTABLETYPEDEF_H

#include <string>
#include <vector>

// The detail sub-tables of one sensor table, in order: for each, the table name,
// the first column of its rows to send and how many columns to send.
class SubTableTypeDef {
public:
  SubTableTypeDef() = default;
  SubTableTypeDef(const SubTableTypeDef&) = default;
  SubTableTypeDef& operator=(const SubTableTypeDef&) = default;
  ~SubTableTypeDef() = default;

  void push_back(const std::string& name, int start, int count);
  void clear();
  // The number of entries; if the three lists ever differ in length, all are
  // emptied and 0 is returned.
  int size();
  // Copies entry index into the outputs and returns index; for an index outside
  // the list the outputs stay as they are and 0 is returned.
  int at(int index, std::string& name, int& start, int& count) const;

private:
  std::vector<std::string> m_names;
  std::vector<int> m_starts;
  std::vector<int> m_counts;
};

#endif
