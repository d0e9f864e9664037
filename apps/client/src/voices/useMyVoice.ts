// The stored My voice profile for a screen: undefined while loading, null when none.
import { useEffect, useState } from "react";
import { loadMyVoice, onMyVoiceChange, type MyVoiceProfile } from "./myVoiceStore";

export function useMyVoice(): MyVoiceProfile | null | undefined {
  const [profile, setProfile] = useState<MyVoiceProfile | null | undefined>(undefined);
  useEffect(() => {
    let alive = true;
    let asked = 0;
    const read = () => {
      const n = ++asked;
      void loadMyVoice().then((p) => {
        // Only the latest read counts, so a slow earlier one never overwrites it.
        if (alive && n === asked) setProfile(p);
      });
    };
    read();
    const stop = onMyVoiceChange(read);
    return () => {
      alive = false;
      stop();
    };
  }, []);
  return profile;
}
