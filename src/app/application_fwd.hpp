#pragma once
// The application's components by name, for the headers that take them by reference (each component has
// a header of its own; application.hpp builds and owns them).

namespace velkor::app {

class Appearance;
class Application;
class Approvals;
class Automation;
class Conversations;
class ModelState;
class PhoneDoor;
class Workflows;
struct Services;

namespace run {
class LiveAgents;
class RunService;
}  // namespace run

}  // namespace velkor::app
