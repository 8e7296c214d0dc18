#include "gateway/dataserver/SubTableTypeDef.h"

void SubTableTypeDef::push_back(const std::string& name, int start, int count) {
  m_names.push_back(name);
  m_starts.push_back(start);
  m_counts.push_back(count);
}

void SubTableTypeDef::clear() {
  m_names.clear();
  m_starts.clear();
  m_counts.clear();
}

int SubTableTypeDef::size() {
  if (m_names.size() != m_starts.size() || m_starts.size() != m_counts.size()) {
    clear();
    return 0;
  }
  return static_cast<int>(m_starts.size());
}

int SubTableTypeDef::at(int index, std::string& name, int& start, int& count) const {
  // All three lists are checked, so a list out of step is never read past its end.
  if (index < 0 || static_cast<size_t>(index) >= m_starts.size() || static_cast<size_t>(index) >= m_names.size() ||
      static_cast<size_t>(index) >= m_counts.size()) {
    return 0;
  }
  name = m_names[index];
  start = m_starts[index];
  count = m_counts[index];
  return index;
}
