// The Sparkplug B edge node's steps of the start-up (see sparkplug.cpp).
#pragma once

#include <string>
#include <vector>

#include "internal/app/steps.hpp"

namespace kel::app {

struct runState;
struct sparkplugState;

// Step 14: makes the node when sparkplug.enabled.
void MakeSparkplug(const StepEnv& env, runState& s);
// Step 15: the topics outside MQTT clients may publish to (the node's command topic).
std::vector<std::string> SparkplugPublishTopics(const runState& s);
// The API's mqttInfo.sparkplugTopic: "spBv1.0/<group>/+/<node>/#", or "" when off.
std::string SparkplugTopic(const runState& s);
// Step 31: connects the node to the broker, catalogue and live cache and runs it.
void StartSparkplug(const StepEnv& env, runState& s);

}  // namespace kel::app
