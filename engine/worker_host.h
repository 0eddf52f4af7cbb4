#pragma once
// Where an engine's passes run when it has no worker thread of its own: a host that runs the
// passes of several engines on one thread (a fleet's), with each engine's pause between passes.
namespace velmar {

class CLoaderEngine;

class IWorkerHost {
 public:
  virtual ~IWorkerHost() = default;
  // The engine's passes begin, as its own worker's would.
  virtual void Attach(CLoaderEngine& engine) = 0;
  // No pass of the engine runs once this returns, nor any later.
  virtual void Detach(CLoaderEngine& engine) = 0;
};

}  // namespace velmar
