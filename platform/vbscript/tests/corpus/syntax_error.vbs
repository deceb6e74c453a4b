Console.WriteLine "nothing runs when a block does not compile"
If True Then
  Console.WriteLine "x"
End Sub
