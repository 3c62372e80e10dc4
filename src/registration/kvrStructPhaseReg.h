#pragma once

template <class TI, class TO> class kvrImageProcessPhaseT;

// Settings of registration on local-phase features.
struct kvrStructPhaseReg {
  bool bPhase;
  float fPhaseSimilarityWeighting[3];
  // Filters of the phase metric; not owned.
  kvrImageProcessPhaseT<short, float>* pProcPhaseTest;
  kvrImageProcessPhaseT<short, float>* pProcPhaseRef;
};
