/*
 * Rethrows a stored exception so that the first matching catch clause picks the error kind.
 */
#include "utils/result_traits.hpp"

#include <boost/system/system_error.hpp>

#include <system_error>

namespace velkor {

VelkorError error_from_exception(std::exception_ptr error) {
  // Rethrowing a null exception_ptr is undefined behaviour.
  if (!error) return VelkorError::agent("task failed without an exception");
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    // Boost's type does not derive from std::system_error, so without its own clause it would
    // become an agent error.
    return VelkorError::io(e.what());
  } catch (const std::system_error& e) {
    return VelkorError::io(e.what());
  } catch (const std::exception& e) {
    return VelkorError::agent(e.what());
  } catch (...) {
    return VelkorError::agent("task failed with a non-standard exception");
  }
}

}  // namespace velkor
