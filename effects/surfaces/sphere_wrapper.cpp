// The host-facing wrapper and registration of the sphere plug-in.
#include "operator_adapter.h"
#include "sphere.h"

using namespace sphere;

// Keeps the settings in one block: Create binds the controls to params_ and ParamsPtr hands out
// the same address.
class VORN_EXPORT CVornSphere : public CVornEffect {
 public:
  void Create(ThreadedOperator* owner) override;
  int32_t ImageInputs() override { return 3; }
  Input* AddImageInput(long n) override;
  void ExtractParams(void* block) override;
  void* ParamsPtr() override { return &params_; }

 private:
  SphereParams params_{};
};

void CVornSphere::Create(ThreadedOperator* o) {
  owner = o;
  // Controls are made only when the effect was created; owner is set before both calls.
  if (CreateEffect<SphereEffect>()) CreateControls(kSphereControls, &params_);
}

// A number other than 2 or 3, including 1, yields null.
Input* CVornSphere::AddImageInput(long n) {
  if (n == 2) return AddImage(2, "Reflection Map", 0);
  if (n == 3) return AddImage(3, "Middle Layer", 0);
  return nullptr;
}

void CVornSphere::ExtractParams(void* block) {
  ExtractControls(kSphereControls, block);
}

VORN_REGISTER_PLUGIN(CVornSphere, FourCC("Sphr"), "Sphr", "Spherical Mapping", "Sphere");
